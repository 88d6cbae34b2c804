/*
 * Runs every X11 call of the pasteboard on one worker thread. Public methods queue a closure
 * through Worker::call, write the eventfd and block until the worker has run it, so after create
 * the owned contents, the outgoing transfers and the Display are used only on that thread. The
 * worker loop alternates between draining pending X events and running queued tasks. A read
 * through convert keeps handling other events while it waits, so requests for our own selection
 * are still served during a read. Writing goes clearContents then writeObjects: take() acquires
 * the selection with a server timestamp and starts an empty owned map that writeObjects then
 * fills.
 */
#include "Platform/X11Pasteboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::x11 {

namespace {

// What the window system's types are called on the selection.
constexpr const char* kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8"};
constexpr const char* kConcealedTarget = "x-kde-passwordManagerHint";
constexpr const char* kFileTargets[] = {"text/uri-list", "x-special/gnome-copied-files"};

// Steady-clock milliseconds, used only for the read deadlines in waitFor, so changes to the wall
// clock cannot stretch or cut a wait.
std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

} // namespace

struct X11Pasteboard::Worker {
    std::unique_ptr<Connection> connection;
    Display* d = nullptr;
    Window window = 0;
    int fixesEventBase = 0;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Starts at 1 and is bumped when another client takes CLIPBOARD (an XFIXES notice) and when
    // take() succeeds. It is atomic because changeCount reads it on the caller's thread without
    // going through the worker.
    std::atomic<std::int64_t> count{1};

    std::mutex tasksMutex;
    std::deque<std::function<void()>> tasks;

    // Worker-thread state.
    Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, transfer = 0, clock = 0;
    std::optional<std::map<std::string, std::string>> owned; // contents while we own
    // The server time at which we took the selection. It is returned for TIMESTAMP requests and
    // lets handle recognize the XFIXES notice caused by our own take.
    Time ownedSince = 0;
    struct Outgoing {
        Atom property;
        Atom type;
        std::string data;
        // Bytes already sent; each deletion of the property by the requestor advances it by at
        // most chunk.
        std::size_t offset = 0;
    };
    std::map<Window, Outgoing> outgoing; // incremental transfers to requestors
    // Largest number of bytes written in one property change, set in create from the server's
    // request limit.
    std::size_t chunk = 0;

    Atom atom(const char* name) { return XInternAtom(d, name, False); }

    // Runs f on the worker thread and waits for its answer.
    template <class F> auto call(F f) -> decltype(f()) {
        using R = decltype(f());
        // The packaged_task is shared so the std::function in the queue stays copyable. Its future
        // carries either the result or any exception thrown on the worker back to the caller.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto answer = task->get_future();
        {
            std::lock_guard lock(tasksMutex);
            tasks.emplace_back([task] { (*task)(); });
        }
        // The eventfd write wakes the worker's poll. Counts from several writes add up, so one
        // read clears them all.
        const std::uint64_t one = 1;
        (void)::write(wakeFd, &one, sizeof one);
        // Blocks the caller until the worker has run the task, so it must not be called from the
        // worker thread itself, which would then wait on its own queue forever.
        return answer.get();
    }

    void run() {
        // A lost server ends the pumping, not the answering: calls still get (empty) answers.
        while (!stopping) {
            // Once the connection is broken, the X fd slot becomes -1, which poll ignores. The
            // eventfd then still wakes the loop, so queued calls keep getting answers.
            const bool live = !connection->broken();
            // Events are drained before polling because Xlib may already hold buffered events that
            // a poll on the socket would not report.
            if (live) pump();
            pollfd fds[2] = {{live ? connection->fd() : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // A failed or interrupted poll just loops again without running tasks.
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) {
                std::uint64_t n;
                (void)::read(wakeFd, &n, sizeof n);
            }
            runTasks();
        }
        // A final drain after stopping is seen, so callers that queued before the loop ended still
        // get their answers.
        runTasks();
    }

    void runTasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(tasksMutex);
                if (tasks.empty()) return;
                // Each task is moved out and run with the mutex released. Tasks may then take long
                // (a read can wait kReadTimeoutMs) without keeping other callers from queueing.
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    void pump() {
        while (!connection->broken() && XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            handle(event);
        }
    }

    // Waits (handling everything else meanwhile) for an event that `match` takes.
    bool waitFor(const std::function<bool(const XEvent&)>& match, XEvent& out) {
        // The deadline is fixed before the loop, so a read started at t ms gives up at t + 2000
        // however many unrelated events arrive in the meantime.
        const std::uint64_t deadline = nowMs() + kReadTimeoutMs;
        for (;;) {
            while (!connection->broken() && XPending(d)) {
                XNextEvent(d, &out);
                if (match(out)) return true;
                // Events that do not match are handled as usual, so selection requests addressed
                // to us and the property notices of outgoing transfers keep being served during a
                // wait.
                handle(out);
            }
            const std::uint64_t now = nowMs();
            if (connection->broken() || now >= deadline) return false;
            pollfd fd{connection->fd(), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(deadline - now));
        }
    }

    // A server time stamp, from a property change on our own window.
    Time serverTime() {
        // Appending zero items leaves the property unchanged but still makes the server send a
        // PropertyNotify carrying its current time, which becomes the stamp for taking the
        // selection.
        XChangeProperty(d, window, clock, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
        XEvent event;
        if (waitFor(
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window &&
                           e.xproperty.atom == clock;
                },
                event))
            return event.xproperty.time;
        // Without an answer before the deadline, it falls back to CurrentTime.
        return CurrentTime;
    }

    void handle(const XEvent& event) {
        // XFIXES event numbers are offsets from the base the extension reported, so they are
        // tested here rather than as a case in the switch.
        if (event.type == fixesEventBase + XFixesSelectionNotify) {
            auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notice.selection != clipboard) return;
            // Our own taking of the selection was counted when we took it.
            if (notice.owner == window && notice.selection_timestamp == ownedSince) return;
            ++count;
            return;
        }
        switch (event.type) {
        case SelectionClear:
            // Another client took CLIPBOARD, so our contents are dropped. Reads then go to the new
            // owner, and writeObjects refuses until the next clearContents.
            if (event.xselectionclear.selection == clipboard) owned.reset();
            return;
        case SelectionRequest:
            serve(event.xselectionrequest);
            return;
        case PropertyNotify:
            continueOutgoing(event.xproperty);
            return;
        default:
            return;
        }
    }

    // Lists the targets each owned type is served as: text under both text target names, and
    // concealed and file-URL under one name each. Types with no mapping stay in the map but are
    // never offered.
    std::vector<std::pair<Atom, std::string>> offered() {
        std::vector<std::pair<Atom, std::string>> out;
        if (!owned) return out;
        for (auto& [type, value] : *owned) {
            if (type == kPasteboardTypeString)
                for (const char* target : kTextTargets)
                    out.emplace_back(atom(target), value);
            else if (type == kPasteboardTypeConcealed)
                out.emplace_back(atom(kConcealedTarget), value);
            else if (type == kPasteboardTypeFileURL)
                out.emplace_back(atom(kFileTargets[0]), value);
        }
        return out;
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Old clients leave the property out: the target names it then.
        Atom property = request.property != None ? request.property : request.target;
        reply.property = None;
        // We answer only for CLIPBOARD, only while holding contents, and only when the request
        // names our window as owner. Anything else gets a refusal, with property None.
        const bool ours = owned && request.selection == clipboard && request.owner == window;
        if (ours && request.target == targets) {
            // TARGETS lists itself and TIMESTAMP first, then every offered target, so an empty
            // owned map still yields those two.
            std::vector<Atom> list{targets, timestamp};
            for (auto& [target, value] : offered())
                list.push_back(target);
            XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()),
                            static_cast<int>(list.size()));
            reply.property = property;
        } else if (ours && request.target == timestamp) {
            // Xlib takes format-32 data as an array of long, hence a long even for a single item.
            long time = static_cast<long>(ownedSince);
            XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            reply.property = property;
        } else if (ours) {
            for (auto& [target, value] : offered()) {
                if (target != request.target) continue;
                // Example: with chunk at 256 KiB, a 1 MiB text goes out as INCR. The size is
                // announced first, then four full pieces follow one per deletion, then a final
                // empty piece.
                if (value.size() > chunk) {
                    // Too large for one request: announce the size, then send it piece by
                    // piece each time the requestor deletes the property.
                    long size = static_cast<long>(value.size());
                    // Property events on the requestor's window are needed to see it delete the
                    // property and so ask for the next piece.
                    XSelectInput(d, request.requestor, PropertyChangeMask);
                    XChangeProperty(d, request.requestor, property, incr, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(&size), 1);
                    // Transfers are keyed by requestor window, so a second INCR to the same window
                    // replaces the first.
                    outgoing[request.requestor] = {property, target, value, 0};
                } else {
                    XChangeProperty(d, request.requestor, property, target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()));
                }
                reply.property = property;
                break;
            }
        }
        // A reply is sent in every case. Property None tells the requestor that the conversion
        // failed.
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    void continueOutgoing(const XPropertyEvent& event) {
        // Only a deletion by the requestor asks for the next piece. Our own writes also raise
        // PropertyNotify, and this test ignores them.
        if (event.state != PropertyDelete) return;
        auto found = outgoing.find(event.window);
        if (found == outgoing.end() || found->second.property != event.atom) return;
        Outgoing& transfer = found->second;
        // The offset never passes the data size, so the subtraction cannot wrap. Once everything
        // has been sent, the size is 0.
        const std::size_t size = std::min(chunk, transfer.data.size() - transfer.offset);
        // The last piece is empty: it ends the transfer.
        XChangeProperty(
            d, event.window, transfer.property, transfer.type, 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(transfer.data.data() + transfer.offset),
            static_cast<int>(size));
        transfer.offset += size;
        if (size == 0) {
            // After the empty closing piece, events from the requestor's window are no longer
            // needed.
            XSelectInput(d, event.window, NoEventMask);
            outgoing.erase(found);
        }
        XFlush(d);
    }

    // Reads our transfer property whole (and deletes it); its type in type.
    std::optional<std::string> takeProperty(Atom& type) {
        std::string data;
        long offset = 0;
        for (;;) {
            unsigned char* bytes = nullptr;
            int format = 0;
            unsigned long count = 0, after = 0;
            // Asks for up to 1 << 20 units of 32 bits per round, since the length and offset
            // arguments count 4-byte units, and keeps looping while bytes remain after the part
            // read.
            if (XGetWindowProperty(d, window, transfer, offset, 1 << 20, False, AnyPropertyType,
                                   &type, &format, &count, &after, &bytes) != Success)
                return std::nullopt;
            // Format 32 arrives as longs; offsets count 32-bit units.
            const std::size_t unit = format == 32 ? sizeof(long) : format / 8;
            // Example: for format 8, a full round of 4194304 bytes advances the offset by 1048576
            // units; format 16 likewise divides its byte count by 4.
            const long units =
                format == 32 ? static_cast<long>(count) : static_cast<long>(count * unit / 4);
            if (bytes) {
                data.append(reinterpret_cast<const char*>(bytes), count * unit);
                XFree(bytes);
            }
            // Past kMaxReadBytes, the property is still deleted before the read gives up with
            // none.
            if (data.size() > kMaxReadBytes) {
                XDeleteProperty(d, window, transfer);
                return std::nullopt;
            }
            if (after == 0) break;
            offset += units;
        }
        // Deleting the property is what makes an INCR owner send the next piece, so it has to
        // follow every read.
        XDeleteProperty(d, window, transfer);
        XFlush(d);
        return data;
    }

    // Converts the selection to target; none when the owner refuses or does not answer.
    std::optional<std::string> convert(Atom target, Atom* gotType = nullptr) {
        // The owner answers with a SelectionNotify to our window and puts the data in our transfer
        // property.
        XConvertSelection(d, clipboard, target, transfer, window, CurrentTime);
        XEvent event;
        if (!waitFor(
                [&](const XEvent& e) {
                    return e.type == SelectionNotify && e.xselection.requestor == window &&
                           e.xselection.selection == clipboard;
                },
                event) ||
            event.xselection.property == None)
            return std::nullopt;
        Atom type = None;
        auto data = takeProperty(type);
        if (!data) return std::nullopt;
        // The first property of an INCR reply holds only the total size, which is discarded here.
        // The pieces then arrive as new values of the same property.
        if (type == incr) {
            // The owner sends it in pieces, each after we delete the last; an empty one ends.
            std::string whole;
            for (;;) {
                XEvent piece;
                if (!waitFor(
                        [&](const XEvent& e) {
                            return e.type == PropertyNotify && e.xproperty.window == window &&
                                   e.xproperty.atom == transfer &&
                                   e.xproperty.state == PropertyNewValue;
                        },
                        piece))
                    return std::nullopt;
                auto part = takeProperty(type);
                if (!part) return std::nullopt;
                if (part->empty()) break;
                whole += *part;
                // The limit is checked against the assembled text after each piece, not only
                // against single pieces.
                if (whole.size() > kMaxReadBytes) return std::nullopt;
            }
            data = std::move(whole);
        }
        if (gotType) *gotType = type;
        return data;
    }

    std::vector<Atom> offeredTargets() {
        auto data = convert(targets);
        std::vector<Atom> out;
        if (!data) return out;
        // TARGETS arrives as format 32, which takeProperty stored as longs, so the bytes are read
        // back as an array of long.
        const auto* atoms = reinterpret_cast<const long*>(data->data());
        for (std::size_t i = 0; i < data->size() / sizeof(long); ++i)
            out.push_back(static_cast<Atom>(atoms[i]));
        return out;
    }

    std::vector<std::string> types() {
        // While we own the selection, the answer comes straight from the owned map without a round
        // trip through the server.
        if (owned) {
            std::vector<std::string> out;
            for (auto& [type, value] : *owned)
                out.push_back(type);
            return out;
        }
        // With no owner there is nothing to convert, which saves waiting out the timeout.
        if (XGetSelectionOwner(d, clipboard) == None) return {};
        std::vector<std::string> out;
        // Several targets map to the same type, such as both text names and STRING, so add keeps
        // each type only once.
        auto add = [&](const char* type) {
            if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
        };
        for (Atom target : offeredTargets()) {
            for (const char* name : kTextTargets)
                if (target == atom(name)) add(kPasteboardTypeString);
            if (target == XA_STRING) add(kPasteboardTypeString);
            if (target == atom(kConcealedTarget)) add(kPasteboardTypeConcealed);
            for (const char* name : kFileTargets)
                if (target == atom(name)) add(kPasteboardTypeFileURL);
        }
        return out;
    }

    std::optional<std::string> stringForType(const std::string& type) {
        if (owned) {
            auto found = owned->find(type);
            if (found == owned->end()) return std::nullopt;
            return found->second;
        }
        if (XGetSelectionOwner(d, clipboard) == None) return std::nullopt;
        if (type == kPasteboardTypeString) {
            // Text targets are tried in order and the first that converts wins. Each failed try
            // can take up to kReadTimeoutMs when the owner stays silent.
            for (const char* name : kTextTargets)
                if (auto text = convert(atom(name))) return text;
            return std::nullopt;
        }
        if (type == kPasteboardTypeConcealed) return convert(atom(kConcealedTarget));
        if (type == kPasteboardTypeFileURL) {
            for (const char* name : kFileTargets)
                if (auto list = convert(atom(name))) return list;
        }
        return std::nullopt;
    }

    std::int64_t take() {
        const Time time = serverTime();
        // The server ignores the request when the time is older than the current owner's, so the
        // owner is read back to see whether we got the selection.
        XSetSelectionOwner(d, clipboard, window, time);
        // On failure the count comes back unchanged, and owned keeps whatever it held.
        if (XGetSelectionOwner(d, clipboard) != window) return count;
        owned.emplace();
        ownedSince = time;
        // Taking always starts an empty map, so clearContents discards earlier contents. This
        // increment, together with the skip in handle, counts our own take exactly once.
        return ++count;
    }
};

std::unique_ptr<X11Pasteboard> X11Pasteboard::create(const std::string& display) {
    auto worker = std::make_unique<Worker>();
    worker->connection = Connection::open(display);
    if (!worker->connection) return nullptr;
    Display* d = worker->d = worker->connection->get();
    int error = 0;
    // XFIXES supplies the owner-change notices behind the change count, so without it create gives
    // none.
    if (!XFixesQueryExtension(d, &worker->fixesEventBase, &error)) return nullptr;
    int major = 5, minor = 0;
    // The version is queried before the extension is used; the server's answer overwrites major
    // and minor, which are not read afterwards.
    XFixesQueryVersion(d, &major, &minor);
    // The eventfd is non-blocking, so the worker's read never stalls when it wakes for another
    // reason.
    worker->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (worker->wakeFd < 0) return nullptr;
    // An unmapped 1x1 window off screen acts as selection owner, requestor and property holder.
    // PropertyChangeMask on it drives serverTime and INCR reads.
    worker->window = XCreateSimpleWindow(d, worker->connection->root(), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, worker->window, PropertyChangeMask);
    worker->clipboard = worker->atom("CLIPBOARD");
    worker->targets = worker->atom("TARGETS");
    worker->timestamp = worker->atom("TIMESTAMP");
    worker->incr = worker->atom("INCR");
    worker->transfer = worker->atom("KORVAN_SELECTION");
    worker->clock = worker->atom("KORVAN_TIME");
    // Owner changes of every kind, including owners whose window or client goes away, reach handle
    // and bump the count.
    XFixesSelectSelectionInput(d, worker->window, worker->clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Pieces well below the largest request the server takes.
    long maxRequest = XExtendedMaxRequestSize(d);
    if (maxRequest == 0) maxRequest = XMaxRequestSize(d);
    // The request size counts 4-byte units. Example: a limit of 65535 units gives 262140 - 64 =
    // 262076 bytes, which is below the 262144-byte cap and so becomes the chunk; a larger extended
    // limit is capped at 262144.
    worker->chunk =
        std::min<std::size_t>(static_cast<std::size_t>(maxRequest) * 4 - 64, 256 * 1024);
    // A failed sync makes create give none. From here on only the worker thread uses the Display.
    if (!worker->connection->sync()) return nullptr;
    Worker* raw = worker.get();
    // The thread gets a raw pointer. The pasteboard owns the Worker, and its destructor joins the
    // thread before the Worker is destroyed.
    worker->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<X11Pasteboard>(new X11Pasteboard(std::move(worker)));
}

X11Pasteboard::X11Pasteboard(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

X11Pasteboard::~X11Pasteboard() {
    // The flag is set before the wake so the loop sees it once poll returns. The join then waits
    // for the final drain of queued tasks.
    worker_->stopping = true;
    const std::uint64_t one = 1;
    (void)::write(worker_->wakeFd, &one, sizeof one);
    worker_->thread.join();
    ::close(worker_->wakeFd);
}

std::int64_t X11Pasteboard::changeCount() {
    return worker_->count.load();
}

std::vector<std::string> X11Pasteboard::types() {
    return worker_->call([w = worker_.get()] { return w->types(); });
}

std::optional<std::string> X11Pasteboard::stringForType(const std::string& type) {
    return worker_->call([w = worker_.get(), type] { return w->stringForType(type); });
}

// Only stages the value in the item; nothing reaches the selection until writeObjects.
bool X11Pasteboard::setString(PasteboardItem& item, const std::string& text,
                              const std::string& type) {
    item.values[type] = text;
    return true;
}

std::int64_t X11Pasteboard::clearContents() {
    return worker_->call([w = worker_.get()] { return w->take(); });
}

bool X11Pasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
    // Values for the same type in later items overwrite those of earlier ones in the owned map.
    return worker_->call([w = worker_.get(), items] {
        // Written only into a selection we still own (taken by clearContents).
        if (!w->owned) return false;
        for (auto& item : items)
            for (auto& [type, value] : item.values)
                (*w->owned)[type] = value;
        return true;
    });
}

bool X11Pasteboard::ownsSelection() {
    return worker_->call([w = worker_.get()] { return w->owned.has_value(); });
}

} // namespace platform::x11
