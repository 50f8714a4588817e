// The command registry: RegisterWithHost, the host's calls into registered commands, their
// destruction at unload, and the host's own crash handler in the table's crash slot.
#include "emu/loader.hpp"

#include "call.hpp"
#include "document_model.hpp"
#include "services.hpp"

#include <cstring>
#include <iterator>

namespace emu {
namespace {

// The handler the table's crash slot holds until a plugin chains its own in front of it.
int32_t HostDefaultCrashHandler(void*) {
    Host* host = Host::current();
    if (!host) return 0;
    // Through the table's own entry, which is safe inside a crash handler (and echoes the text
    // when the host shows its debug output as it comes).
    HostTable* table = host->table();
    const std::string& debug = host->impl().debugOutput;
    if (!debug.empty() && debug.back() != '\n') table->PrintDebugText("%s", "\n");
    table->PrintDebugText("%s", "Host ---> default crash handler\n");
    return 0;
}

int32_t RegisterWithHost(int32_t version, int32_t kind, int32_t pluginId, const HostString* name,
                         const RegistrationRecord* record, int32_t size) noexcept {
    return Serve("RegisterWithHost", int32_t(0), [&](const Call& call) -> int32_t {
        Host::Impl& host = call.host;
        const PluginCall* running = PluginInCall();
        if (running && running->action != HOST_ACTION_START) {
            call.report("called outside plugin start (during " +
                        (running->action ? "action " + std::to_string(running->action)
                                         : std::string("a call into a registered command")) +
                        "); a plugin registers its commands at start only");
            return 0;
        }
        bool ok = true;
        const auto refuse = [&](std::string why) {
            call.report(std::move(why));
            ok = false;
        };
        if (version != HOST_API_VERSION)
            refuse("interface version " + std::to_string(version) + "; expected " +
                   std::to_string(HOST_API_VERSION));
        if (kind != HOST_PLUGIN_KIND_COMMAND)
            refuse("plugin kind " + std::to_string(kind) + "; this host registers only kind " +
                   std::to_string(HOST_PLUGIN_KIND_COMMAND) + " (command)");
        TextData* nameText = call.string(name, kAnyString, "name");
        if (!nameText) ok = false;
        else if (nameText->text.empty()) refuse("the name is empty");
        if (host.self->findCommand(pluginId))
            refuse("plugin id " + std::to_string(pluginId) + " is registered already");
        if (!record) {
            refuse("no registration record");
            return 0;
        }
        if (size != static_cast<int32_t>(sizeof(RegistrationRecord))) {
            // The record is not read at all: its size says it is not the record of this host.
            refuse("record size " + std::to_string(size) + " bytes; expected " +
                   std::to_string(sizeof(RegistrationRecord)));
            return 0;
        }
        RegistrationRecord copy;
        std::memcpy(&copy, record, sizeof copy);
        // The words the record leaves unnamed are 0: a record with anything there is not laid
        // out as this host reads it.
        const auto reserved = [&](const auto& words, size_t first) {
            for (size_t i = 0; i < std::size(words); ++i)
                if (words[i] != 0) refuse("word " + std::to_string(first + i) + ": reserved, must be 0");
        };
        reserved(copy.zero2to7, 2);
        reserved(copy.zero9to15, 9);
        reserved(copy.zero25to47, 25);
        if (!copy.object) refuse("word 8: no command object");
        if (!copy.destroy) refuse("word 1: no destroy callback");
        if (!copy.execute) refuse("word 18: no execute forwarder");
        if (!copy.state) refuse("word 19: no state forwarder");
        TextData* helpText = nullptr;
        if (!copy.help) refuse("word 16: no help text");
        else if (!(helpText = call.string(copy.help, kAnyString, "help text (word 16)")))
            ok = false;
        const BitmapState* icon = nullptr;
        if (!copy.icon) {
            refuse("word 17: no icon bitmap");
        } else if (!call.live(copy.icon, kBitmap, "icon (word 17)")) {
            ok = false;
        } else if (!(icon = FindBitmap(*host.self, copy.icon)) || !icon->loaded) {
            refuse("word 17: the icon bitmap holds no loaded image");
        }
        if (!ok) return 0;
        if (call.fails(Service::Registration)) return 0;

        RegisteredCommand c;
        c.pluginId = pluginId;
        c.name = nameText->text;
        c.help = helpText->text;
        c.iconWidth = static_cast<int>(icon->image.width);
        c.iconHeight = static_cast<int>(icon->image.height);
        c.object = copy.object;
        c.record = copy;
        c.recordBytes.assign(reinterpret_cast<const uint8_t*>(record),
                             reinterpret_cast<const uint8_t*>(record) + sizeof copy);
        c.recordSize = size;
        c.plugin = running ? running->plugin : nullptr;
        host.commands.push_back(std::move(c));
        return 1;
    });
}

}  // namespace

void InstallRegistrationServices(HostTable& t) {
    t.RegisterWithHost = RegisterWithHost;
    t.crashHandler = HostDefaultCrashHandler;
}

const std::vector<RegisteredCommand>& Host::commands() const { return impl_->commands; }

const RegisteredCommand* Host::findCommand(int32_t pluginId) const {
    for (const RegisteredCommand& c : impl_->commands)
        if (c.pluginId == pluginId) return &c;
    return nullptr;
}

const RegisteredCommand* Host::findCommand(std::string_view name) const {
    for (const RegisteredCommand& c : impl_->commands)
        if (c.name == name) return &c;
    return nullptr;
}

int32_t Host::commandState(const RegisteredCommand& c, Document& d) {
    PluginCallScope scope(c.plugin, 0);
    return c.record.state(c.object, d.handle());
}

int32_t Host::executeCommand(const RegisteredCommand& c, Document& d) {
    int32_t answer;
    {
        PluginCallScope scope(c.plugin, 0);
        answer = c.record.execute(c.object, d.handle());
    }
    // An undo step the command opened and left open would block every later undo and redo of
    // its document: reported, and closed as the command left it.
    for (Document* doc : impl_->documents) {
        Document::Impl& D = doc->impl();
        if (!D.stepOpen) continue;
        impl_->report("CloseUndoStep", "the command \"" + c.name +
                                           "\" returned with an undo step still open; the host closes it");
        D.stepOpen = false;
        D.done = D.steps.size();
    }
    return answer;
}

void DestroyCommands(Host& host, const LoadedPlugin* plugin) {
    auto& commands = host.impl().commands;
    std::vector<RegisteredCommand> ending;
    for (auto it = commands.begin(); it != commands.end();) {
        if (!plugin || it->plugin == plugin) {
            ending.push_back(std::move(*it));
            it = commands.erase(it);
        } else {
            ++it;
        }
    }
    for (const RegisteredCommand& c : ending) {
        PluginCallScope scope(c.plugin, 0);
        c.record.destroy(c.object);
    }
}

}  // namespace emu
