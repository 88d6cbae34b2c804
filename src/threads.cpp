/*
 * Names the calling thread, truncating the name to fit a zero-filled 16-byte buffer.
 */
#include "threads.hpp"

#include <pthread.h>

#include <cstring>

namespace threads {

void name_current_thread(const char* name) {
    char shortened[16] = {};
    std::strncpy(shortened, name, sizeof shortened - 1);
    ::pthread_setname_np(::pthread_self(), shortened);
}

} // namespace threads
