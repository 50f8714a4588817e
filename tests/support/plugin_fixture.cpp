/*
 * Drives a plugin through its lifecycle with one host and one loader, and turns what goes wrong
 * into test failures. The constructor only settles the library path; load() sets the plugin
 * pointer that init, message, start, end and action dereference unchecked, so it must have
 * succeeded before them. startUp and shutDown chain the steps in order, and the destructor runs
 * shutDown before it reads the host's reports.
 */
#include "plugin_fixture.hpp"

#include <gtest/gtest.h>

namespace plugintest {

PluginFixture::PluginFixture(Options options)
    : host(options.version),
      library_(options.library.empty()
                   ? options.folder + "/" + REGROUP_PLUGIN_NAME + ".so"
                   : options.library) {}

PluginFixture::~PluginFixture() {
    shutDown();
    // Any other plugin a test loaded through the loader ends here too, so that what it left
    // behind is among the reports checked below.
    loader.shutdown();
    if (checkReportsAtEnd) EXPECT_EQ(reports(), "") << "the host reported misuse or leaks";
}

bool PluginFixture::load() {
    std::string error;
    plugin = loader.load(library_, &error);
    if (!plugin) ADD_FAILURE() << "cannot load the plugin: " << error;
    return plugin != nullptr;
}

int32_t PluginFixture::init() { return loader.init(*plugin); }
int32_t PluginFixture::message(int32_t id, void* data) { return loader.message(*plugin, id, data); }
int32_t PluginFixture::start() { return loader.start(*plugin); }
int32_t PluginFixture::end() { return loader.end(*plugin); }
void PluginFixture::unload() {
    if (plugin) loader.unload(*plugin);
}
int32_t PluginFixture::action(int32_t code, void* p1, void* p2, void* p3) {
    return loader.call(*plugin, code, p1, p2, p3);
}

void PluginFixture::startUp() {
    // load() has already recorded the test failure, and the steps below would dereference a null
    // plugin.
    if (!load()) return;
    EXPECT_EQ(init(), HOST_ANSWER_OK) << "action 1";
    // The plugin may no longer be loaded after action 1; the remaining steps are then left out.
    if (!plugin->loaded()) return;
    EXPECT_EQ(message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_OK) << "message 1";
    EXPECT_EQ(start(), HOST_ANSWER_OK) << "action 2";
}

// Does nothing without a loaded plugin, so the destructor can call it after a test that has
// already unloaded.
void PluginFixture::shutDown() {
    if (!plugin || !plugin->loaded()) return;
    if (plugin->initialised && !plugin->ended) end();
    unload();
}

std::string PluginFixture::reports() const {
    std::string out;
    for (const emu::Report& r : host.reports()) out += r.operation + ": " + r.message + "\n";
    return out;
}

std::string Readable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\x01') out += "^A";
        else out += c;
    }
    return out;
}

std::string Readable(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += Readable(l) + "\n";
    return out;
}

}  // namespace plugintest
