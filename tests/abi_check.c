/* The interface header compiles as C (C11, pedantic) in the width of this build. */
#include "host_abi.h"

int abi_check_c_record_words(void) {
    return (int)(sizeof(RegistrationRecord) / sizeof(void*));
}
