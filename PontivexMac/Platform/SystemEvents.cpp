/*
 * Fans system events out to observers, each on its own Dispatcher queue, and reads those events
 * from logind over D-Bus. The first observe starts a Listener, whose thread opens a private
 * system-bus connection on its own GLib main context. It subscribes to the sleep signal and to
 * property changes of its session. It turns them into willSleep, didWake, sessionActive and
 * sessionResigned, which deliver queues to every observer. Handlers are held in shared pointers
 * that queued notices reference only weakly.
 */
#include "Platform/SystemEvents.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/Live.hpp"

namespace platform {

SystemEvents::Token SystemEventObservers::observe(Dispatcher& queue, Handler handler) {
    std::lock_guard lock(mutex_);
    // Tokens count up from next_, so each observer gets a fresh key.
    Token token = next_++;
    observers_[token] = {&queue, std::make_shared<Handler>(std::move(handler))};
    return token;
}

void SystemEventObservers::stopObserving(Token token) {
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = observers_.find(token);
        if (it == observers_.end()) return;
        handler = it->second.handler;
        observers_.erase(it);
    }
    // A notice already queued checks this before it calls the handler.
    *handler = nullptr;
}

std::size_t SystemEventObservers::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

void SystemEventObservers::deliver(SystemEvent event) {
    std::lock_guard lock(mutex_);
    for (const auto& [token, observer] : observers_) {
        std::weak_ptr<Handler> weak = observer.handler;
        // Each notice captures the event by value and only a weak reference to the handler, so a
        // notice queued before stopObserving, or after the handler is gone, runs nothing.
        observer.queue->async([weak, event] {
            auto handler = weak.lock();
            if (handler && *handler) (*handler)(event);
        });
    }
}

// ---- logind ----

namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 2000;
} // namespace

struct LogindSystemEvents::Listener {
    LogindSystemEvents* owner;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    std::string sessionPath;
    int active = -1; // unknown until read
    std::atomic<bool> connected{false};
    std::thread thread;

    explicit Listener(LogindSystemEvents* events) : owner(events) {
        // The thread is started last, after every member it reads has been initialized.
        thread = std::thread([this] { run(); });
    }
    ~Listener() {
        // This asks the loop to quit through its own context and then joins. The bus is released
        // only after the join, when no callback can still run.
        g_main_context_invoke(
            context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop);
        thread.join();
        if (bus) g_object_unref(bus);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void run() {
        pthread_setname_np(pthread_self(), "px-logind");
        // The context is made thread-default before subscribing, so the signal callbacks below are
        // dispatched on this thread's loop.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // A private connection, so this thread's context receives its signals.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (address) {
            bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (error) g_error_free(error);
        // Without a bus, connected stays false and the thread ends at once.
        if (bus) {
            connected = true;
            subscribe();
            g_main_loop_run(loop);
        }
        g_main_context_pop_thread_default(context);
    }

    void subscribe() {
        g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForSleep", kManagerPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSleep, this,
                                           nullptr);
        sessionPath = ownSession();
        // With no session found, only sleep is watched.
        if (sessionPath.empty()) return;
        g_dbus_connection_signal_subscribe(bus, kLogind, kProperties, "PropertiesChanged",
                                           sessionPath.c_str(), kSession, G_DBUS_SIGNAL_FLAGS_NONE,
                                           onProperties, this, nullptr);
        // The first value read is the baseline, and activeChanged delivers nothing until one is
        // known.
        active = readActive();
    }

    GVariant* call(const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType) {
        // This blocks for up to kCallTimeoutMs and answers null on any error or on a reply not of
        // replyType. The error is not kept.
        return g_dbus_connection_call_sync(bus, kLogind, path, interface, method, parameters,
                                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                           kCallTimeoutMs, nullptr, nullptr);
    }

    // The session of this process, else the one the environment names.
    std::string ownSession() {
        GVariant* reply = call(kManagerPath, kManager, "GetSessionByPID",
                               g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)");
        if (!reply) {
            const char* id = std::getenv("XDG_SESSION_ID");
            if (!id || !*id) return {};
            reply = call(kManagerPath, kManager, "GetSession", g_variant_new("(s)", id), "(o)");
            if (!reply) return {};
        }
        const gchar* path = nullptr;
        // &o borrows the path from reply, so it is copied into result before the reply is
        // released.
        g_variant_get(reply, "(&o)", &path);
        std::string result = path ? path : "";
        g_variant_unref(reply);
        return result;
    }

    int readActive() {
        GVariant* reply = call(sessionPath.c_str(), kProperties, "Get",
                               g_variant_new("(ss)", kSession, "Active"), "(v)");
        if (!reply) return -1;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // A reply not holding a boolean counts as unknown, -1, just like a failed call.
        int result = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)
                         ? (g_variant_get_boolean(value) ? 1 : 0)
                         : -1;
        g_variant_unref(value);
        g_variant_unref(reply);
        return result;
    }

    void activeChanged(int now) {
        // Trace: with active at -1, a change to 1 only records 1. A later 0 delivers
        // sessionResigned, and a repeated 0 delivers nothing.
        if (now < 0 || now == active) return;
        bool known = active >= 0;
        active = now;
        if (known) owner->deliver(now ? SystemEvent::sessionActive : SystemEvent::sessionResigned);
    }

    static void onSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        // PrepareForSleep carries true before sleep and false on wake.
        static_cast<Listener*>(self)->owner->deliver(sleeping ? SystemEvent::willSleep
                                                              : SystemEvent::didWake);
    }

    static void onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer self) {
        auto* listener = static_cast<Listener*>(self);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        GVariant* invalidated = g_variant_get_child_value(parameters, 2);
        gboolean value = FALSE;
        // A changed Active value is taken as sent. When Active is only listed as invalidated, it
        // is read again from logind, which is a blocking call on this thread.
        if (g_variant_lookup(changed, "Active", "b", &value)) {
            listener->activeChanged(value ? 1 : 0);
        } else {
            // The array is freed with g_free, while its strings stay owned by the variant.
            const gchar** names = g_variant_get_strv(invalidated, nullptr);
            for (const gchar** name = names; name && *name; ++name) {
                if (std::string(*name) == "Active") listener->activeChanged(listener->readActive());
            }
            g_free(names);
        }
        g_variant_unref(changed);
        g_variant_unref(invalidated);
    }
};

LogindSystemEvents::LogindSystemEvents() = default;
LogindSystemEvents::~LogindSystemEvents() = default;

SystemEvents::Token LogindSystemEvents::observe(Dispatcher& queue, Handler handler) {
    Token token = SystemEventObservers::observe(queue, std::move(handler));
    // The listener starts lazily, on the first observer and only once; later calls find it already
    // made.
    start();
    return token;
}

void LogindSystemEvents::start() {
    std::lock_guard lock(startMutex_);
    if (!listener_) listener_ = std::make_unique<Listener>(this);
}

bool LogindSystemEvents::connected() const {
    // This is false until the listener thread has its bus, and it stays false if the thread never
    // gets one.
    return listener_ && listener_->connected.load();
}

using LiveEvents = Live<SystemEvents, SimulatedSystemEvents>;
SystemEvents& liveSystemEvents() {
    return LiveEvents::get();
}
SimulatedSystemEvents& simulatedSystemEvents() {
    return LiveEvents::simulated();
}
void setLiveSystemEvents(SystemEvents* events) {
    LiveEvents::install(events);
}

} // namespace platform
