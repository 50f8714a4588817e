// The table entries register themselves per concern; the Host's constructor calls each.
#pragma once

#include "host_abi.h"

namespace emu {

void InstallMemoryServices(HostTable& t);        // memory.cpp
void InstallTextServices(HostTable& t);          // text.cpp: what strings and paths share
void InstallStringServices(HostTable& t);        // strings.cpp
void InstallPathServices(HostTable& t);          // paths.cpp
void InstallConsoleServices(HostTable& t);       // console.cpp
void InstallSceneServices(HostTable& t);         // scene.cpp
void InstallDocumentServices(HostTable& t);      // document.cpp
void InstallBitmapServices(HostTable& t);        // bitmap.cpp
void InstallResourceServices(HostTable& t);      // resources.cpp
void InstallRegistrationServices(HostTable& t);  // registration.cpp

}  // namespace emu
