// The fixture plugin (tests/fixtures/fixture_plugin.c) in a PluginFixture: a plugin whose
// answers and registration the test sets before each step. Only for the tests that build with
// the fixture plugin (loader_* and frame_*).
#pragma once

#include "fixture_plugin.h"
#include "plugin_fixture.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace plugintest {

#ifdef FIXTURE_PLUGIN_LIBRARY
inline PluginFixture::Options StubOptions(const std::string& library = FIXTURE_PLUGIN_LIBRARY) {
    PluginFixture::Options o;
    o.folder = FIXTURE_PLUGIN_DIR;
    o.library = library;
    return o;
}
#endif

// The settings of a loaded fixture plugin.
inline FixtureSettings* Settings(const emu::LoadedPlugin* p) {
    if (!p || !p->loaded()) return nullptr;
    return static_cast<FixtureSettings*>(dlsym(p->library, "fixture"));
}

}  // namespace plugintest
