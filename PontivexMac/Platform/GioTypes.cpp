#include "Platform/GioTypes.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

namespace platform {

void prepareGioTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Class initialisation registers every type a class refers to, so referencing the
        // outermost classes settles the types below them as well.
        for (GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, G_TYPE_DBUS_MESSAGE,
                           G_TYPE_DBUS_AUTH_OBSERVER, G_TYPE_CREDENTIALS, G_TYPE_SOCKET_CLIENT,
                           G_TYPE_SOCKET, G_TYPE_SOCKET_CONNECTION, G_TYPE_UNIX_SOCKET_ADDRESS,
                           G_TYPE_INET_SOCKET_ADDRESS, SECRET_TYPE_SERVICE})
            g_type_class_unref(g_type_class_ref(type));
    });
}

} // namespace platform
