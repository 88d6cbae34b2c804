/*
 * pontivex.h: the C interface of the Korvan core library.
 *
 * Every entry point accepts a null handle, never unwinds into the caller and reports failure only
 * through its result: a null handle, -1, 0 or a small result code. Calls that produce bytes write
 * into a caller buffer of stated capacity and copy only when the whole result fits; text results
 * are NUL-terminated UTF-8 and need one byte more than their length. Predicates answer 0 or 1.
 * Handles are owned by the caller until their free call, which accepts null.
 */
#ifndef PONTIVEX_H
#define PONTIVEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PX_API __attribute__((visibility("default")))
#else
#define PX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== begin: session frames, input events and capability word ==== */

/* Session frames: a 34-byte header, then the payload; every field is big-endian. Offsets below count
 * from the first byte of the frame. The header holds the frame type (u16) at byte 6, the stream id
 * (u64) at 8 and the sequence number (u64) at 16. */
#define PX_FRAME_HEADER_SIZE 34u
#define PX_FRAME_MAX_SIZE 16384u
#define PX_FRAME_TYPE_OFFSET 6u
#define PX_FRAME_SEQUENCE_OFFSET 16u

/* Frame types. */
#define PX_FRAME_MOTION 1u
#define PX_FRAME_POSITION 2u
#define PX_FRAME_BUTTON 3u
#define PX_FRAME_SCROLL 4u
#define PX_FRAME_KEY 5u
#define PX_FRAME_CODE 6u
#define PX_FRAME_RELEASE_ALL 7u
#define PX_FRAME_HEARTBEAT 8u
#define PX_FRAME_HEARTBEAT_ACK 9u
#define PX_FRAME_TOPOLOGY 10u
#define PX_FRAME_DISPLAY_SELECTION 11u
#define PX_FRAME_PAIRING 12u
#define PX_FRAME_DESK_SNAPSHOT 13u
#define PX_FRAME_CLIPBOARD 14u
#define PX_FRAME_POINTER_MOTION 15u
#define PX_FRAME_POINTER_RETURN 16u
#define PX_FRAME_POINTER_ENTERED 17u
#define PX_FRAME_POINTER_POSITION 18u
#define PX_FRAME_FILE_CONTROL 19u

/* Event frames are at most this long; pass at least this capacity to px_encode_event. */
#define PX_EVENT_FRAME_CAPACITY 64u
/* Event payload fields: motion dx (i32) and dy (i32); position route (u32), x (i32) and y (i32);
 * button number (u8) and pressed (u8); scroll vertical (i32) and horizontal (i32); key usage (u16),
 * location (u8) and pressed (u8); the acknowledged sequence (u64) of a heartbeat acknowledgement. */
#define PX_EVENT_MOTION_DX_OFFSET 34u
#define PX_EVENT_MOTION_DY_OFFSET 38u
#define PX_EVENT_POSITION_ROUTE_OFFSET 34u
#define PX_EVENT_POSITION_X_OFFSET 38u
#define PX_EVENT_POSITION_Y_OFFSET 42u
#define PX_EVENT_BUTTON_NUMBER_OFFSET 34u
#define PX_EVENT_BUTTON_PRESSED_OFFSET 35u
#define PX_EVENT_SCROLL_VERTICAL_OFFSET 34u
#define PX_EVENT_SCROLL_HORIZONTAL_OFFSET 38u
#define PX_EVENT_KEY_USAGE_OFFSET 34u
#define PX_EVENT_KEY_LOCATION_OFFSET 36u
#define PX_EVENT_KEY_PRESSED_OFFSET 37u
#define PX_EVENT_ACK_SEQUENCE_OFFSET 34u
/* Whole event frames by type. */
#define PX_EVENT_MOTION_SIZE 42u
#define PX_EVENT_POSITION_SIZE 46u
#define PX_EVENT_BUTTON_SIZE 36u
#define PX_EVENT_SCROLL_SIZE 42u
#define PX_EVENT_KEY_SIZE 38u

/* Capability flags of a peer, as px_topology_capabilities reports them after negotiation. */
#define PX_CAP_INPUT 0x1u
#define PX_CAP_VIRTUAL_DESK 0x4u      /* display selection precedes input */
#define PX_CAP_REVERSE_CONTROL 0x8u   /* desk snapshots; the peer may select this side's displays */
#define PX_CAP_CLIPBOARD 0x10u
#define PX_CAP_CONTROLLER 0x20u       /* the peer can send input */
#define PX_CAP_RECEIVER 0x40u         /* the peer accepts input */
#define PX_CAP_HEARTBEAT 0x400u       /* heartbeat messages and layout edits */
#define PX_CAP_NATIVE_POINTER 0x800u  /* pointer motion and return messages */
#define PX_CAP_CURSOR_CONFIRMATION 0x1000u /* pointer entries and returns are confirmed */
#define PX_CAP_SHARED_POSITIONS 0x2000u    /* pointer position messages */
#define PX_CAP_FILE_TRANSFER 0x4000u

/* Event frames (types 1 to 9). Builds one event frame into out (capacity at least 64) and answers
 * its length (34 to 46), or -1 for a null or small buffer, an unknown type, type 6, a button
 * outside 1 to 4, a key usage above 65535 or a route id of 2^31 or more. By type:
 * 1 motion dx=a dy=b; 2 position route=a x=b y=c; 3 button a (low byte) pressed=(b!=0);
 * 4 scroll vertical=a horizontal=b; 5 key usage=a location=(low byte of b) pressed=(c!=0);
 * 7 release all; 8 heartbeat; 9 heartbeat acknowledgement of (a<<32)|b. */
PX_API int64_t px_encode_event(uint64_t stream_id, uint64_t sequence, uint64_t timestamp,
                               uint16_t type, uint32_t a, uint32_t b, uint32_t c, uint8_t* out,
                               size_t capacity);

/* ==== end: session frames, input events and capability word ==== */


/* ==== begin: display topology ==== */

/* One display as the core and the application exchange it. */
typedef struct PxDisplayInfo {
    uint32_t routeId;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    uint32_t logicalWidth;
    uint32_t logicalHeight;
    uint32_t nativeWidth;
    uint32_t nativeHeight;
    uint32_t scaleMilli;
    uint16_t rotationDegrees;
    uint8_t primary;
} PxDisplayInfo;

/* One device's display topology (device id, generation, displays, capability word). */
typedef struct PxTopology PxTopology;

/* A topology with no displays and the local capability word; null for a null or non-UTF-8 id. */
PX_API PxTopology* px_topology_new(const char* device_id, uint64_t generation);
/* 1 when the display was added and the topology still validates; else 0, nothing kept. */
PX_API int px_topology_add_display(PxTopology* topology, const char* display_id, const char* name,
                                   const PxDisplayInfo* info);
PX_API size_t px_topology_display_count(const PxTopology* topology);
/* 1 when filled; 0 for a null handle or record, or an index out of range. */
PX_API int px_topology_display_info(const PxTopology* topology, size_t index, PxDisplayInfo* out);
/* kind 0 device id (index ignored), 1 display id, 2 display name: the text length, or -1. */
PX_API int64_t px_topology_string(const PxTopology* topology, size_t index, uint8_t kind,
                                  char* out, size_t capacity);
PX_API uint64_t px_topology_generation(const PxTopology* topology);
/* The type-10 frame into out: its length, or -1. */
PX_API int64_t px_topology_encode(const PxTopology* topology, uint64_t stream_id, uint64_t sequence,
                                  uint8_t* out, size_t capacity);
/* A new topology from a type-10 frame of at most 16384 bytes, or null. */
PX_API PxTopology* px_topology_decode(const uint8_t* bytes, size_t length);
/* 1 when input can be negotiated with the topology's capability word, else 0. */
PX_API int px_topology_input_compatible(const PxTopology* topology);
/* The negotiated capability flags against the local word; 0 when negotiation fails. */
PX_API uint32_t px_topology_capabilities(const PxTopology* topology);
PX_API void px_topology_free(PxTopology* topology);

/* ==== end: display topology ==== */


/* ==== begin: reconnect lifecycle ==== */

/* When the next connection attempt may start, the back-off after a failure and the heartbeat
 * time-out. Times are monotonic milliseconds; attempt ids are never 0. */
typedef struct PxLifecycle PxLifecycle;

/* Idle, with back-off 250 ms doubling up to 8000 ms and a heartbeat time-out of 3000 ms. */
PX_API PxLifecycle* px_lifecycle_new(void);
PX_API void px_lifecycle_free(PxLifecycle* lifecycle);
/* The new attempt's id, or 0 when no attempt may start now. */
PX_API uint64_t px_lifecycle_start(PxLifecycle* lifecycle, uint64_t now_ms);
/* 1 when the attempt is the current one and was connecting. */
PX_API int px_lifecycle_connected(PxLifecycle* lifecycle, uint64_t attempt, uint64_t now_ms);
/* 1 when the attempt is the current, connected one. */
PX_API int px_lifecycle_acknowledged(PxLifecycle* lifecycle, uint64_t attempt, uint64_t now_ms);
/* 1 when connected and no acknowledgement came for the heartbeat time-out. */
PX_API int px_lifecycle_expired(const PxLifecycle* lifecycle, uint64_t now_ms);
/* The back-off delay in ms before the next attempt, or 0 when the attempt is not current. */
PX_API uint64_t px_lifecycle_failed(PxLifecycle* lifecycle, uint64_t attempt, uint64_t now_ms);
/* Abandons the current attempt: its later results no longer match. */
PX_API void px_lifecycle_network_changed(PxLifecycle* lifecycle, uint64_t now_ms);

/* ==== end: reconnect lifecycle ==== */


/* ==== begin: scroll and modifier mapping ==== */

/* Scroll deltas (1/65536 line) to wheel units (120 a line) at a scale in thousandths. */
typedef struct PxScroll PxScroll;

/* Null unless 100 <= scale_permille <= 5000. */
PX_API PxScroll* px_scroll_new(uint32_t scale_permille);
PX_API void px_scroll_free(PxScroll* scroll);
/* 1 with both outputs written; 0 for a null handle or output. */
PX_API int px_scroll_convert(PxScroll* scroll, int32_t vertical, int32_t horizontal,
                             int32_t* out_vertical, int32_t* out_horizontal);

/* USB HID modifier usages: Command (0xE3, 0xE7) becomes Control (0xE0, 0xE4). */
PX_API uint16_t px_default_map_modifier(uint16_t usage);
/* Unchanged under policy 1 ("physical"); else as px_default_map_modifier. `unused` is ignored. */
PX_API uint16_t px_map_modifier(uint16_t usage, uint32_t unused, int32_t policy);
/* Unchanged when swap or physical is not 0 or 1, or physical is 1; Control and Command swapped
 * when swap is 1; else as px_default_map_modifier. `unused` is ignored. */
PX_API uint16_t px_map_source_modifier(uint16_t usage, uint32_t unused, uint8_t swap,
                                       uint8_t physical);

/* ==== end: scroll and modifier mapping ==== */


/* ==== begin: run gate and setup steps ==== */

/* Whether control may run, and tickets that prove work belongs to the current run. Safe to call
 * from several threads. */
typedef struct PxRunGate PxRunGate;

PX_API PxRunGate* px_app_gate_new(void);
PX_API void px_app_gate_free(PxRunGate* gate);
/* 0 shutdown, 1 start, 2 pause, 3 emergency return, 4 layout changed (new tickets, still
 * running). true when the action was taken. */
PX_API bool px_app_gate_action(PxRunGate* gate, uint8_t action);
/* Reasons 1 (sleep), 2 (session inactive), 4 (other). */
PX_API bool px_app_gate_suspend(PxRunGate* gate, uint8_t reason, bool resume);
/* Lifts reason 1 or 2; true when control should now resume by itself. */
PX_API bool px_app_gate_restore(PxRunGate* gate, uint8_t reason);
PX_API bool px_app_gate_resume_pending(PxRunGate* gate);
PX_API bool px_app_gate_available(PxRunGate* gate);
/* The current ticket while running, else 0. */
PX_API uint64_t px_app_gate_ticket(PxRunGate* gate);
PX_API bool px_app_gate_valid(PxRunGate* gate, uint64_t ticket);

/* The setup step to show for a stored step and a completion mask (bit i: step i holds). */
PX_API uint8_t px_app_setup_step(uint8_t step, uint8_t mask);
PX_API bool px_app_setup_can_advance(uint8_t step, uint8_t mask);

/* ==== end: run gate and setup steps ==== */


/* ==== begin: application settings and desk arrangement files ==== */

/* Application settings ("settings-v1.json"). Writes the settings as compact JSON plus a NUL into out
 * and answers the text length; a missing file is first created with the defaults. -1 for a null
 * or non-UTF-8 path, a file that does not read or validate, or a capacity not above the length
 * (pass 16385 bytes). */
PX_API int64_t px_app_settings_load(const char* path, char* out, size_t capacity);
/* Validates the JSON text (at most 16384 bytes, no NUL needed) and stores it atomically in its file
 * form: 1 saved, 0 not saved (the previous file is then untouched). */
PX_API bool px_app_settings_save(const char* path, const uint8_t* json, size_t length);

/* Desk arrangement files. The stored arrangement as compact JSON plus a NUL (a version 0 file is
 * upgraded and written back); the text length, or -1. */
PX_API int64_t px_app_desk_load(const char* path, char* out, size_t capacity);
/* The pair file's path for two device ids (in either order) under base_dir, after taking over an
 * older "desk-v1.json" naming exactly this pair; -1 on failure or a capacity below 4096. */
PX_API int64_t px_app_desk_pair_path(const char* base_dir, const char* device_id_a,
                                     const char* device_id_b, char* out, size_t capacity);
/* Results of px_app_desk_save. */
#define PX_DESK_SAVED 0
#define PX_DESK_INVALID_INPUT 1
#define PX_DESK_UNRESOLVED 2
#define PX_DESK_TOPOLOGY_CHANGED 3
#define PX_DESK_NOT_WRITTEN 4
/* Stores an arrangement (JSON, at most 131072 bytes) that resolves against both topologies, whose
 * generations must still be the given ones. */
PX_API uint8_t px_app_desk_save(const char* path, const uint8_t* json, size_t length,
                                const PxTopology* local, const PxTopology* remote,
                                uint64_t local_generation, uint64_t remote_generation);

/* ==== end: application settings and desk arrangement files ==== */


/* ==== begin: desk router and edge tracker ==== */

/* Desk router: follows the pointer across the shared desk of one session. */
typedef struct PxDesk PxDesk;

/* Kinds of PxDeskStep. */
#define PX_DESK_STEP_NONE 0u
#define PX_DESK_STEP_ENTERED_REMOTE 1u
#define PX_DESK_STEP_MOVED_REMOTE 2u
#define PX_DESK_STEP_RETURNED_LOCAL 3u
#define PX_DESK_STEP_SWITCHED_REMOTE 4u

/* One router step: the display the pointer is on afterwards (route id) and its position in that
 * display's own coordinates; all 0 for PX_DESK_STEP_NONE. */
typedef struct PxDeskStep {
    uint32_t kind;
    uint32_t routeId;
    int32_t x;
    int32_t y;
} PxDeskStep;

/* A router over the pair's arrangement file at path (created with the default arrangement when
 * missing). modifier_override: negative keeps the stored policy, 0 "mac-shortcuts", 1 "physical";
 * scroll_override: 0 keeps the stored scale. Overrides are stored in the file. Null on failure;
 * the topologies stay the caller's. */
PX_API PxDesk* px_desk_new(const PxTopology* local, const PxTopology* remote, const char* path,
                           int32_t modifier_override, uint32_t scroll_override);
PX_API void px_desk_free(PxDesk* desk);
/* The local pointer at (x, y) after moving by (dx, dy): 1 with out filled (none or entered remote);
 * 0 for a null handle or out. */
PX_API int px_desk_local_motion(PxDesk* desk, int32_t x, int32_t y, int32_t dx, int32_t dy,
                                bool allow, PxDeskStep* out);
/* Moves the remote pointer by pixels of the current remote display: 1 with out filled; 0 on null. */
PX_API int px_desk_remote_motion(PxDesk* desk, int32_t dx, int32_t dy, bool allow, PxDeskStep* out);
/* As px_desk_remote_motion with a delta in pixels of the capture display; 0 (out untouched) while
 * local or without a capture display. */
PX_API int px_desk_scaled_remote_motion(PxDesk* desk, int32_t dx, int32_t dy, bool allow,
                                        PxDeskStep* out);
/* Makes the local display with this route id the capture display: 1 when one exists. */
PX_API int px_desk_capture_source(PxDesk* desk, uint32_t route_id);
/* From local control, puts the pointer on the remote display with this route id at (x, y): 1 with
 * out = {1, route id, x, y}; 0 while remote or when no such display contains the point. */
PX_API int px_desk_continue_remote(PxDesk* desk, uint32_t route_id, int32_t x, int32_t y,
                                   PxDeskStep* out);
PX_API void px_desk_reset(PxDesk* desk);
/* 1 when the arrangement's modifier policy is "physical"; 0 otherwise or for null. */
PX_API int px_desk_modifier(const PxDesk* desk);
/* The arrangement's scroll scale in thousandths; 1000 for null. */
PX_API uint32_t px_desk_scroll_scale(const PxDesk* desk);

/* Edge tracker: one local rectangle with one remote rectangle to its right. */
typedef struct PxEdge PxEdge;
/* Null for a zero size, a remote width of 1 or an edge beyond 2^31. */
PX_API PxEdge* px_edge_new(int32_t local_x, int32_t local_y, uint32_t local_width,
                           uint32_t local_height, int32_t remote_x, int32_t remote_y,
                           uint32_t remote_width, uint32_t remote_height);
PX_API void px_edge_free(PxEdge* edge);
/* 1 with the remote entry point on a crossing, 0 otherwise, -1 for a null handle or output. */
PX_API int px_edge_local_motion(PxEdge* edge, int32_t x, int32_t y, int32_t dx, bool allow,
                                int32_t* out_x, int32_t* out_y);
/* 2 with the new remote position, 3 with the local entry point on a return, 0 when not remote;
 * -1 for a null handle or output (the motion is still applied). */
PX_API int px_edge_remote_motion(PxEdge* edge, int32_t dx, int32_t dy, bool allow, int32_t* out_x,
                                 int32_t* out_y);
PX_API void px_edge_reset(PxEdge* edge);

/* ==== end: desk router and edge tracker ==== */


/* ==== begin: identity vault ==== */
/*
 * The device identity and trust store. The host keeps the vault document as an opaque blob and
 * serves it through two callbacks, which may run on several threads at once and must never call a
 * writing vault entry point (px_vault_revoke) themselves. Every buffer the core passes belongs to
 * the core: a callback copies what it keeps. `context` is passed unchanged and must stay valid for
 * as long as the vault (or anything made from it) lives.
 */
typedef struct PxVault PxVault;

/* Copies the stored document into buffer and answers its length (0..capacity), -2 when no
 * document is stored; any other value reports a failure. */
typedef int64_t (*PxVaultLoadFn)(void* context, uint8_t* buffer, uint64_t capacity);
/* Compare-and-swap: with expected_digest NULL stores only when nothing is stored, otherwise only
 * when the SHA-256 of the stored document equals the 32 bytes given. Answers true when stored. */
typedef bool (*PxVaultStoreFn)(void* context, const uint8_t* expected_digest, const uint8_t* bytes,
                               uint64_t length);

/* Opens the vault for platform "mac" or "windows", creating the identity on first use and renewing
 * the certificate when due. NULL on any failure. Blocks while the callbacks run. */
PX_API PxVault* px_vault_open(const char* platform, void* context, PxVaultLoadFn load,
                              PxVaultStoreFn store);
PX_API void px_vault_free(PxVault* vault);
/* The 64-character device id plus NUL; needs capacity >= 65. Answers 64 or -1. */
PX_API int64_t px_vault_device_id(const PxVault* vault, char* buffer, uint64_t capacity);
/* All trust records as a compact JSON array of {"device_id","epoch","state"}; answers the text
 * length (without the NUL) or -1. */
PX_API int64_t px_vault_peers(const PxVault* vault, char* buffer, uint64_t capacity);
/* Withdraws trust in a peer: its record becomes "revoked" with a fresh epoch. */
PX_API bool px_vault_revoke(PxVault* vault, const char* peer_id);

/* ==== end: identity vault ==== */


/* ==== begin: connections, endpoints and connect attempts ==== */

/*
 * Session connections. Clients connect out and servers accept in, each either with a certificate
 * and PKCS#8 key from files pinned to one trusted peer certificate, or with the vault's identity
 * pinned to one trusted peer (the stored endpoints). A connect attempt lets another thread cancel
 * a connect, an accept or a live connection, and reports the phase a connect reached: 0 none or
 * failed, 3 connecting, 4 authenticating, 5 connected, 7 authentication failed, 8 incompatible
 * version.
 */
typedef struct PxClient PxClient;
typedef struct PxServer PxServer;
typedef struct PxConnection PxConnection;
typedef struct PxConnectAttempt PxConnectAttempt;
/* Called with 4 once a connection was accepted, then with 5 or a failure phase. */
typedef void (*PxAcceptProgress)(void* context, uint8_t phase);

/* Certificate-file identity: DER certificate, PKCS#8 DER key, DER trusted server certificate. */
PX_API PxClient* px_client_new(const char* certificate_path, const char* key_path,
                               const char* trusted_server_path);
/* Stored identity: the vault's identity pinned to peer_id, which must be actively trusted. */
PX_API PxClient* px_stored_client_new(const PxVault* vault, const char* peer_id);
PX_API void px_client_free(PxClient* client);
/* address is "host:port"; server_name is used by certificate-file clients only. */
PX_API PxConnection* px_client_connect(PxClient* client, const char* address,
                                       const char* server_name);
/* Stored-identity clients only; the attempt receives the phases and can cancel the connect. */
PX_API PxConnection* px_client_connect_attempt(PxClient* client, const char* address,
                                               PxConnectAttempt* attempt);

PX_API PxConnectAttempt* px_connect_attempt_new(void);
PX_API void px_connect_attempt_cancel(PxConnectAttempt* attempt);
PX_API void px_connect_attempt_free(PxConnectAttempt* attempt);
PX_API uint8_t px_connect_attempt_phase(const PxConnectAttempt* attempt);

/* A new attempt handle whose cancel stops this connection; null on failure. */
PX_API PxConnectAttempt* px_connection_cancellation(PxConnection* connection);
PX_API void px_connection_free(PxConnection* connection);
/* 1 macOS, 2 Windows, 0 neither, a certificate-file connection or an unusable one. */
PX_API uint8_t px_connection_peer_platform(PxConnection* connection);
/* Monotonic nanoseconds read from a clock of the caller's. */
typedef uint64_t (*PxClockNow)(void* context);
/* The clock poll's 3-second limit is measured on; null: the system's monotonic clock. Set it
 * before the connection is polled from another thread; the context must outlive the connection. */
PX_API void px_connection_set_clock(PxConnection* connection, void* context, PxClockNow now);
/* Never blocks: the frame length, 0 while no whole frame is ready, -1 on failure (for good).
 * capacity must be at least 16384; a peer that completes no frame for 3 seconds fails it. */
PX_API intptr_t px_connection_poll(PxConnection* connection, uint8_t* out, size_t capacity);
/* Blocks up to 3 seconds for one frame: its length or -1. capacity must be at least 64. */
PX_API intptr_t px_connection_receive(PxConnection* connection, uint8_t* out, size_t capacity);
/* One whole session frame, validated before it is written: 0 sent, -1 not sent. */
PX_API int32_t px_connection_send(PxConnection* connection, const uint8_t* frame, size_t length);

/* listen_address is "host:port". */
PX_API PxServer* px_server_new(const char* listen_address, const char* certificate_path,
                               const char* key_path, const char* trusted_client_path);
/* A dual-stack listener on port (0: any free port). */
PX_API PxServer* px_stored_server_auto_new(const PxVault* vault, uint16_t port,
                                           const char* peer_id);
PX_API PxServer* px_stored_server_new(const PxVault* vault, const char* listen_address,
                                      const char* peer_id);
/* Returns at once: null when nothing waits. While the connection last accepted lives, waiting
 * connections are closed. */
PX_API PxConnection* px_server_accept(PxServer* server);
PX_API PxConnection* px_server_accept_progress(PxServer* server, void* context,
                                               PxAcceptProgress callback);
PX_API void px_server_free(PxServer* server);
PX_API uint16_t px_server_local_port(const PxServer* server);
PX_API bool px_server_supports_ipv6(const PxServer* server);

/* ==== end: connections, endpoints and connect attempts ==== */


/* ==== begin: duplex hand-over and desk snapshots ==== */

/*
 * Who owns the pointer within one connection. States: 0 closed, 1 local, 2 selecting, 3 sending,
 * 4 receiving, 5 returned. Actions: 0 close, 2 select, 3 selection accepted, 4 receive, 5 back
 * to local, 6 yield, 7 pointer returned (1 and above 7 are never applied).
 */
typedef struct PxDuplex PxDuplex;

#define PX_DUPLEX_CLOSED 0u
#define PX_DUPLEX_LOCAL 1u
#define PX_DUPLEX_SELECTING 2u
#define PX_DUPLEX_SENDING 3u
#define PX_DUPLEX_RECEIVING 4u
#define PX_DUPLEX_RETURNED 5u
#define PX_DUPLEX_ACTION_CLOSE 0u
#define PX_DUPLEX_ACTION_SELECT 2u
#define PX_DUPLEX_ACTION_SELECTION_ACCEPTED 3u
#define PX_DUPLEX_ACTION_RECEIVE 4u
#define PX_DUPLEX_ACTION_BACK_TO_LOCAL 5u
#define PX_DUPLEX_ACTION_YIELD 6u
#define PX_DUPLEX_ACTION_POINTER_RETURNED 7u

/* Null unless the connection is non-null and still usable. */
PX_API PxDuplex* px_duplex_new(const PxConnection* connection);
PX_API void px_duplex_free(PxDuplex* duplex);
/* The state code; 0 for null. */
PX_API uint8_t px_duplex_state(const PxDuplex* duplex);
/* 1 when the action applied, else 0 and nothing changes. */
PX_API int px_duplex_action(PxDuplex* duplex, uint8_t action);
/* Sending only: awaits the peer's confirmation of the entry with this non-zero token. */
PX_API int px_duplex_await_entry(PxDuplex* duplex, uint64_t token);
PX_API int px_duplex_confirm_entry(PxDuplex* duplex, uint64_t token);
/* Whether the peer's request to take control of this side can be taken now; changes nothing. */
PX_API int px_duplex_can_receive(const PxDuplex* duplex, bool precedence, bool ready);
/* Takes it under the same condition: state receiving, 1; else 0. */
PX_API int px_duplex_receive(PxDuplex* duplex, bool precedence, bool ready);

/* The type-13 frame of the router's arrangement (not a proposal): its length, or -1. */
PX_API int64_t px_desk_snapshot(const PxDesk* desk, uint64_t source_generation,
                                uint64_t target_generation, uint64_t stream_id, uint64_t sequence,
                                uint8_t* out, size_t capacity);
/* A snapshot document (at most 16384 bytes) encoded as a proposal: the frame length, or -1. */
PX_API int64_t px_desk_proposal_encode(const char* json, size_t length, uint64_t stream_id,
                                       uint64_t sequence, uint8_t* out, size_t capacity);
/* A desk router from a received snapshot frame against both topologies, or null. */
PX_API PxDesk* px_desk_from_snapshot(const uint8_t* frame, size_t length, const PxTopology* local,
                                     const PxTopology* remote);
/* ==== end: duplex hand-over and desk snapshots ==== */


/* ==== begin: display selection and selection gate ==== */

/*
 * Display selection frames (type 11). Frames longer than 16384 bytes or null fail; encoders answer
 * the frame length or -1 and write only a whole frame.
 */
/* Selection payload fields: the kind (u8), the request id (u64, the pointer lease) and, in an
 * acceptance, the route id (u32) of the accepted display. */
#define PX_SELECTION_KIND_OFFSET 36u
#define PX_SELECTION_REQUEST_ID_OFFSET 38u
#define PX_SELECTION_ROUTE_OFFSET 62u
#define PX_SELECTION_REQUEST 0u
#define PX_SELECTION_ACCEPTED 1u
#define PX_SELECTION_REJECTED 2u

/* A request for the remote display with that route id. */
PX_API int64_t px_selection_request(const PxTopology* remote, uint64_t local_generation,
                                    uint32_t route_id, uint64_t stream_id, uint64_t sequence,
                                    uint8_t* out, size_t capacity);
/* The answer (accepted or rejected with a reason) to a request from the peer. */
PX_API int64_t px_selection_reply(const uint8_t* request, size_t length, const PxTopology* local,
                                  const PxTopology* remote, uint64_t stream_id, uint64_t sequence,
                                  uint8_t* out, size_t capacity);
/* The request rejected as busy; -1 also when the frame is not a request. */
PX_API int64_t px_selection_busy(const uint8_t* request, size_t length, uint64_t stream_id,
                                 uint64_t sequence, uint8_t* out, size_t capacity);
PX_API int px_selection_is_busy(const uint8_t* request, size_t request_length,
                                const uint8_t* reply, size_t reply_length);
PX_API int px_selection_acknowledges(const uint8_t* request, size_t request_length,
                                     const uint8_t* reply, size_t reply_length);

/* Admits input from the peer only for the accepted display, once the pointer entered it. */
typedef struct PxSelectionGate PxSelectionGate;

PX_API PxSelectionGate* px_selection_gate_new(void);
PX_API void px_selection_gate_free(PxSelectionGate* gate);
/* The peer's capability flags; 0 when they changed or lack input (the gate then stays shut). */
PX_API int px_selection_gate_topology(PxSelectionGate* gate, uint32_t flags);
/* Arms the gate from the answer this side sends. */
PX_API int px_selection_gate_accept(PxSelectionGate* gate, const uint8_t* answer, size_t length);
/* route all ones stands for any display. */
PX_API int px_selection_gate_allows_input(const PxSelectionGate* gate, uint64_t route);
PX_API int px_selection_gate_enter(PxSelectionGate* gate, uint32_t route);
PX_API void px_selection_gate_invalidate(PxSelectionGate* gate);
/* ==== end: display selection and selection gate ==== */


/* ==== begin: input router ==== */

/*
 * Routes each input event frame of one connection. States: 0 local, 1 entering, 2 remote,
 * 3 returning, 4 disconnected. Keys and buttons the peer holds are released when control comes
 * back or the connection ends.
 */
typedef struct PxRouter PxRouter;

#define PX_ROUTER_LOCAL 0u
#define PX_ROUTER_ENTERING 1u
#define PX_ROUTER_REMOTE 2u
#define PX_ROUTER_RETURNING 3u
#define PX_ROUTER_DISCONNECTED 4u
/* What px_router_route_frame answers. */
#define PX_ROUTE_KEEP 0
#define PX_ROUTE_TO_PEER 1
#define PX_ROUTE_HOLD 2
#define PX_ROUTE_NOT_EVENT (-1)

/* Null unless the connection is non-null and still usable. */
PX_API PxRouter* px_router_new(const PxConnection* connection);
PX_API void px_router_free(PxRouter* router);
/* The state code; 4 for null. */
PX_API uint8_t px_router_state(const PxRouter* router);
/* 1 while a key or button sent to the peer is still down. */
PX_API int px_router_has_held_inputs(const PxRouter* router);
/* 1 when the peer's capability word is compatible; records whether it takes input. */
PX_API int px_router_peer_topology(PxRouter* router, const PxTopology* peer);
/* Transitions: 0 done, -1 refused (nothing changes). */
PX_API int px_router_begin_remote(PxRouter* router);
PX_API int px_router_remote_entered(PxRouter* router);
PX_API int px_router_begin_local(PxRouter* router);
PX_API int px_router_local_entered(PxRouter* router);
PX_API void px_router_disconnected(PxRouter* router);
/* One encoded input event: 0 keep here, 1 send to the peer, 2 hold back, -1 not an event frame
 * (or longer than 64 bytes). */
PX_API int px_router_route_frame(PxRouter* router, const uint8_t* frame, size_t length);
/* ==== end: input router ==== */


/* ==== begin: pointer messages and local pointer ==== */

/* Pointer message fields: the lease (u64) of every message; motion dx (i32), dy (i32) and the
 * clear flag (u8, 1: nothing held); return and position route (u32), x (i32) and y (i32). Whole
 * frames: motion 51, return and position 54, entered 42 bytes. */
#define PX_POINTER_LEASE_OFFSET 34u
#define PX_POINTER_MOTION_DX_OFFSET 42u
#define PX_POINTER_MOTION_DY_OFFSET 46u
#define PX_POINTER_MOTION_CLEAR_OFFSET 50u
#define PX_POINTER_ROUTE_OFFSET 42u
#define PX_POINTER_X_OFFSET 46u
#define PX_POINTER_Y_OFFSET 50u
#define PX_POINTER_MOTION_SIZE 51u
#define PX_POINTER_RETURN_SIZE 54u
#define PX_POINTER_ENTERED_SIZE 42u
#define PX_POINTER_POSITION_SIZE 54u

/* Pointer message frames (types 15 to 18). Each answers the frame length (51, 54, 42, 54) or -1
 * for a zero lease, stream id or sequence, a delta outside -32768..32768, a clear byte above 1, a
 * negative route id, or a null or short buffer; nothing is written then. */
PX_API int64_t px_pointer_motion_encode(uint64_t lease, int32_t dx, int32_t dy, uint8_t clear,
                                        uint64_t stream_id, uint64_t sequence, uint8_t* out,
                                        size_t capacity);
PX_API int64_t px_pointer_return_encode(uint64_t lease, int32_t route_id, int32_t x, int32_t y,
                                        uint64_t stream_id, uint64_t sequence, uint8_t* out,
                                        size_t capacity);
PX_API int64_t px_pointer_entered_encode(uint64_t lease, uint64_t stream_id, uint64_t sequence,
                                         uint8_t* out, size_t capacity);
PX_API int64_t px_pointer_position_encode(uint64_t lease, int32_t route_id, int32_t x, int32_t y,
                                          uint64_t stream_id, uint64_t sequence, uint8_t* out,
                                          size_t capacity);
/* Whether a received pointer message applies: 1 or 0. flags are the peer's capability flags as
 * px_topology_capabilities reports them. */
PX_API int px_pointer_motion_applies(const PxDuplex* duplex, uint64_t lease, uint32_t flags,
                                     const uint8_t* frame, size_t length);
PX_API int px_pointer_return_applies(const PxDuplex* duplex, uint64_t lease, uint32_t flags,
                                     const uint8_t* frame, size_t length);
PX_API int px_pointer_position_applies(const PxDuplex* duplex, uint64_t lease, uint32_t flags,
                                       const uint8_t* frame, size_t length);

/* The native pointer of the controlled side against the virtual pointer the peer drives. */
typedef struct PxLocalPointer PxLocalPointer;

/* Null for an empty rectangle, one reaching past 2^31, or a start point outside it. */
PX_API PxLocalPointer* px_pointer_local_new(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                            int32_t start_x, int32_t start_y);
PX_API void px_pointer_local_free(PxLocalPointer* pointer);
/* 1 while a native observation waits to be reported. */
PX_API int px_pointer_local_active(const PxLocalPointer* pointer);
/* Native motion and observations: 2 started an observation, 1 another one, 0 outside or null. */
PX_API int px_pointer_local_motion(PxLocalPointer* pointer, int32_t x, int32_t y, int32_t dx,
                                   int32_t dy, bool edge_push, uint64_t time_ms);
PX_API int px_pointer_local_observe(PxLocalPointer* pointer, int32_t x, int32_t y,
                                    uint64_t time_ms);
/* 1 with a delta to report in dx, dy; 0 nothing yet; -1 a warp never confirmed, or null. */
PX_API int px_pointer_local_poll(PxLocalPointer* pointer, uint64_t now_ms, int32_t* dx,
                                 int32_t* dy);
/* The peer's motion and position: 2 while an observation is pending, 1 taken, 0 refused. */
PX_API int px_pointer_local_relative(PxLocalPointer* pointer, int32_t dx, int32_t dy, int32_t* x,
                                     int32_t* y);
PX_API int px_pointer_local_remote(PxLocalPointer* pointer, int32_t x, int32_t y);
/* ==== end: pointer messages and local pointer ==== */


/* ==== begin: clipboard sync ==== */

/* Plain-text clipboard sync of one connection (type-14 frames). */
typedef struct PxClipboard PxClipboard;

/* side 0 or 1 (the two sides of a connection use different values); null for an unusable
 * connection. */
PX_API PxClipboard* px_clipboard_new(const PxConnection* connection, uint8_t side, bool enabled);
PX_API void px_clipboard_free(PxClipboard* clipboard);
/* The peer's capability flags. */
PX_API void px_clipboard_peer(PxClipboard* clipboard, uint32_t flags);
/* 0 off here, 1 waiting for the peer's capabilities, 2 peer without clipboard, 3 waiting for the
 * peer's state, 4 off on the peer, 5 ready. */
PX_API uint8_t px_clipboard_status(const PxClipboard* clipboard);
PX_API int px_clipboard_ready(const PxClipboard* clipboard);
/* 1 when the text (at most 1 MiB of UTF-8 without NUL) was queued for sending. */
PX_API int px_clipboard_observe(PxClipboard* clipboard, const uint8_t* text, size_t length);
/* The next frame to send: its length, 0 nothing to send, -1 failure (capacity below 16384). */
PX_API int64_t px_clipboard_next(PxClipboard* clipboard, uint64_t stream_id, uint64_t sequence,
                                 uint8_t* out, size_t capacity);
/* 1 when the frame was taken (also when ignored as outdated), 0 refused. */
PX_API int px_clipboard_receive(PxClipboard* clipboard, const uint8_t* frame, size_t length);
/* The received text without a terminating NUL: its length, -1 when none waits, -2 when the
 * buffer is null or too small. The text stays until px_clipboard_applied. */
PX_API int64_t px_clipboard_text(const PxClipboard* clipboard, uint8_t* out, size_t capacity);
PX_API void px_clipboard_applied(PxClipboard* clipboard);
/* The local clipboard changed: everything in flight is outdated. */
PX_API void px_clipboard_local_changed(PxClipboard* clipboard);
/* ==== end: clipboard sync ==== */


/* ==== begin: file transfer ==== */

/* File transfer of one session. This build creates no file-transfer object: px_files_new always
 * answers null, and every other call answers a null handle with its neutral result. */
typedef struct PxFiles PxFiles;

PX_API PxFiles* px_files_new(const PxConnection* connection);
PX_API void px_files_free(PxFiles* files);
/* The next control frame (type 19): its length, or 0. capacity must be at least 278. */
PX_API size_t px_files_next(PxFiles* files, uint64_t stream_id, uint64_t sequence, uint8_t* out,
                            size_t capacity);
PX_API void px_files_receive(PxFiles* files, const uint8_t* frame, size_t length);
/* 1 when the file is offered to the peer, else 0. */
PX_API int px_files_send(PxFiles* files, const char* path);
/* Accepts the offer into directory, or rejects it when directory is null: 1 or 0. */
PX_API int px_files_decide(PxFiles* files, const char* transfer_id, const char* directory);
/* The status document without a NUL: its length, or 0. */
PX_API size_t px_files_status(PxFiles* files, uint8_t* out, size_t capacity);
/* ==== end: file transfer ==== */


/* ==== begin: discovery ==== */

/*
 * Discovery of other devices on the local network over DNS-SD ("_pontivex._tcp.local."), with
 * our own multicast DNS responder on a thread of its own.
 *
 * Kinds (px_discovery_new, px_discovery_isolated_new): 0 browse only (device id not read),
 * 1 controller presence, 2 receiver input, 3 receiver pairing by code entry, 4 receiver pairing by
 * numeric comparison, 5 receiver presence. Modes (px_discovery_mac_new, platform "mac"):
 * 0 controller presence, 1 receiver input, 2 receiver pairing by numeric comparison.
 * A presence instance advertises a listener of its own on an ephemeral port; every other instance
 * needs a port. Constructors answer NULL for a bad kind or mode, a missing or invalid device id
 * where one is needed, or when discovery cannot start.
 */
typedef struct PxDiscovery PxDiscovery;

PX_API PxDiscovery* px_discovery_new(const char* device_id, uint32_t kind, uint16_t port,
                                     bool ipv6);
PX_API PxDiscovery* px_discovery_mac_new(const char* device_id, uint8_t mode, uint16_t port,
                                         bool ipv6);
/* Loopback only (127.0.0.1), multicast on the given UDP port (at least 1024). */
PX_API PxDiscovery* px_discovery_isolated_new(const char* device_id, uint32_t kind, uint16_t port,
                                              uint16_t mdns_port);
PX_API void px_discovery_free(PxDiscovery* discovery);
/* Empties the cache, advances the network epoch and restarts the responder. */
PX_API void px_discovery_network_changed(PxDiscovery* discovery);
/* The network epoch (starts at 1); 0 for NULL. */
PX_API uint64_t px_discovery_epoch(PxDiscovery* discovery);
/* The next endpoint of an input-compatible peer, round robin, as "a.b.c.d:port" or
 * "[v6%scope]:port"; stores the epoch first, then copies the text when it fits. Answers the text
 * length or -1. */
PX_API int64_t px_discovery_next(PxDiscovery* discovery, const char* peer_device_id, char* out,
                                 size_t capacity, uint64_t* epoch_out);
/* Whether an endpoint handed out under epoch is still current for the peer. */
PX_API bool px_discovery_valid(PxDiscovery* discovery, const char* peer_device_id,
                               const char* endpoint, uint64_t epoch);
/* The snapshot JSON of nearby devices; answers its length or -1 (buffer missing or too small). */
PX_API int64_t px_discovery_snapshot(PxDiscovery* discovery, char* out, size_t capacity);

/* ==== end: discovery ==== */


/* ==== begin: pairing ==== */
/*
 * Pairing makes two devices trusted peers of each other. Every pairing call blocks the calling
 * thread until the run ends (at most about two minutes) and talks to the user through the
 * callback, which runs on that thread and may block. On success the peer's 64-character device id
 * and a NUL are written to `out` and 64 is answered; every failure is -1. `out` must be non-NULL
 * with a capacity of at least 65; this is checked before anything else, so a call that could not
 * report its result never pairs.
 */
typedef struct PxPairControl PxPairControl;

/* Events of PairingCallback. `text` is valid only during the call. */
#define PX_PAIR_EVENT_SHOW_CODE 1    /* code entry, connecting side: the six-digit code to show */
#define PX_PAIR_EVENT_CONFIRM_PEER 2 /* code entry, both sides: the peer's device id */
#define PX_PAIR_EVENT_ENTER_CODE 3   /* code entry, listening side: write the six typed digits and
                                        a NUL into reply (capacity 7, zero-filled) */
#define PX_PAIR_EVENT_LISTENING 4    /* every listening side: the listener's address */
#define PX_PAIR_EVENT_COMPARE 5      /* numeric comparison: {"code":"NNNNNN","peer":"<id>"} */

/* Answers true to accept (go on). `reply` is NULL and `reply_capacity` 0 except for event 3. */
typedef bool (*PairingCallback)(void* context, uint32_t event, const char* text, char* reply,
                                size_t reply_capacity);

/* Numeric comparison. receiving != 0: listen at `address` ("auto:<port>" binds a dual-stack
 * listener, port 0 lets the system choose; any other text is resolved as host:port), raise
 * event 4 with the listener's address, and wait for the peer; `peer_id` is ignored.
 * receiving == 0: connect to `address` (host:port), whose certificate must carry the device id
 * `peer_id`. */
PX_API int64_t px_pair_compare(PxVault* vault, const char* address, const char* peer_id,
                               uint8_t receiving, void* context, PairingCallback callback,
                               char* out, size_t capacity, PxPairControl* control);
/* Code entry. role 0 connects to `address` and shows a new code (event 1); any other role listens
 * at `address` and asks for the code (event 3). px_pair raises event 4 with a NULL text. */
PX_API int64_t px_pair(PxVault* vault, const char* address, uint8_t role, void* context,
                       PairingCallback callback, char* out, size_t capacity);
PX_API int64_t px_pair_controlled(PxVault* vault, const char* address, uint8_t role,
                                  void* context, PairingCallback callback, char* out,
                                  size_t capacity, PxPairControl* control);

/* A control through which another thread cancels pairing calls; each call with it is bounded to
 * 120 seconds from the control's creation. One control carries one pairing connection. */
PX_API PxPairControl* px_pair_control_new(void);
/* 1 when the cancellation took effect; 0 for NULL or when the pairing had already finished. */
PX_API bool px_pair_control_cancel(PxPairControl* control);
/* Not while a pairing call that uses the control runs. NULL is ignored. */
PX_API void px_pair_control_free(PxPairControl* control);

/* ==== end: pairing ==== */

#ifdef __cplusplus
}
#endif

#endif /* PONTIVEX_H */
