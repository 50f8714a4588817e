// Helpers for the emulator's own tests: a textual dump of a document's whole state (names,
// types, matrices, tags, order), matrices, and the reports of a host as one text.
#pragma once

#include "emu/host.hpp"

#include <string>

namespace emu_test {

// Every object below the document's root in pre-order, one line each, indented by depth:
// type, name, userId, local matrix, then its tags (type, material, part, userId). Walks
// without recursion, so it also dumps a million-deep chain.
std::string Dump(const emu::Document& doc);
std::string Dump(const emu::Object* top);  // top and everything below it

// All reports of the host, one per line ("Operation: message"); empty when there are none.
std::string Reports(const emu::Host& host);

emu::Matrix Translation(double x, double y, double z);
emu::Matrix Scale(double sx, double sy, double sz);
emu::Matrix RotationZ(double radians);
std::string Text(const emu::Matrix& m);

}  // namespace emu_test
