// A message bus of the test's own (dbus-daemon) and a connection to it that serves objects on a
// thread of its own, for stand-ins of the services the platform layer talks to.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform_fixtures.hpp"

namespace fixtures {

class PrivateBus {
public:
    // session: the standard session configuration, with its services started on demand.
    // bare: nothing is started on demand, so only the services the test puts on it exist.
    enum class Kind { session, bare };

    explicit PrivateBus(Kind kind = Kind::session) {
        std::string command = "dbus-daemon --nofork --print-address=1 --print-pid=1 ";
        if (kind == Kind::session) {
            command += "--session";
        } else {
            auto config = dir_.path() / "bus.conf";
            std::ofstream(config)
                << "<busconfig><type>session</type>"
                   "<listen>unix:dir="
                << dir_.path().string()
                << "</listen><auth>EXTERNAL</auth>"
                   "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                   "<allow receive_sender='*'/><allow eavesdrop='true'/>"
                   "<allow own='*'/></policy></busconfig>";
            command += "--config-file=" + config.string();
        }
        pipe_ = ::popen(command.c_str(), "r");
        char line[512] = {};
        if (pipe_ && std::fgets(line, sizeof line, pipe_)) address_ = line;
        if (!address_.empty() && address_.back() == '\n') address_.pop_back();
        char pid[64] = {};
        if (pipe_ && std::fgets(pid, sizeof pid, pipe_)) daemon_ = std::atoi(pid);
    }
    ~PrivateBus() {
        if (daemon_ > 0) ::kill(daemon_, SIGTERM);
        if (pipe_) ::pclose(pipe_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    FILE* pipe_ = nullptr;
    pid_t daemon_ = 0;
    std::string address_;
};

// A connection to a bus whose objects answer on a main loop of its own thread.
class BusPeer {
public:
    explicit BusPeer(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<void> ready;
        thread_ = std::thread([this, &address, &ready] {
            g_main_context_push_thread_default(context_);
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            ready.set_value();
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        ready.get_future().wait();
    }
    ~BusPeer() {
        for (const auto& name : names_) {
            // Released before the connection goes, so the next owner finds the name free.
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    GDBusConnection* connection() const { return connection_; }

    // Runs body on the peer's thread and waits for it: objects registered there answer there.
    void onThread(std::function<void()> body) {
        struct Call {
            std::function<void()> body;
            std::promise<void> done;
        } call{std::move(body), {}};
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->body();
                c->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &call);
        call.done.get_future().wait();
    }

    // Takes a well-known name; false when it is owned already or the bus refused.
    bool ownName(const char* name) {
        if (!connection_) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) return false; // not the primary owner
        names_.emplace_back(name);
        return true;
    }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::vector<std::string> names_;
};

} // namespace fixtures
