// The interface header as both sides see it: layouts are checked at compile time in the header
// itself; here the C view and the C++ view of the records must agree.
#include "host_abi.h"

#include <gtest/gtest.h>

extern "C" int abi_check_c_record_words(void);

TEST(AbiHeader, RegistrationRecordIs48WordsInCAndCpp) {
    EXPECT_EQ(abi_check_c_record_words(), 48);
    EXPECT_EQ(sizeof(RegistrationRecord), REGROUP_WIDTH == 32 ? 192u : 384u);
}

TEST(AbiHeader, RecordsHaveTheWidthsLayout) {
    const size_t word = sizeof(void*);
    EXPECT_EQ(word * 8, static_cast<size_t>(REGROUP_WIDTH));
    EXPECT_EQ(offsetof(CommandLineRecord, args), word);
    EXPECT_EQ(offsetof(EditImageRecord, handled), word);
    EXPECT_EQ(offsetof(RegistrationRecord, object), 8 * word);
    EXPECT_EQ(offsetof(RegistrationRecord, help), 16 * word);
    EXPECT_EQ(offsetof(RegistrationRecord, slot2), 24 * word);
    EXPECT_EQ(sizeof(HostMatrix), 48u);
}
