/*
 * Exercises the display-topology codec, its validation rules, the generation-gated state holder
 * and the C interface over them. Payloads are built byte by byte with the frame_bytes helpers, so
 * encoder output can be compared with a hand-written golden frame and decoder refusals can be
 * provoked one field at a time. The helpers follow this payload layout: a two-byte payload
 * version, the length-prefixed device id, an eight-byte generation, a two-byte display count, each
 * display, and a length-prefixed capability extension. The C tests own each topology through a
 * unique_ptr whose deleter calls px_topology_free.
 */
#include <gtest/gtest.h>

#include <memory>

#include "frame_bytes.hpp"
#include "pontivex.h"
#include "topology.hpp"

namespace {

using namespace px_test;
using protocol::DecodeKind;

// Sixty-four bytes of device id, which the size and offset arithmetic in the empty-topology and
// error-order tests counts directly.
const std::string kDevice(64, 'A');

// One display written out from the payload table: route 3, id "D1", name "Main", at (-100, 0),
// 1920x1080, logical 1920x1080, native 3840x2160, scale 2000, rotation 90, primary.
Bytes display_bytes(std::string_view id = "D1", std::uint8_t primary = 1, const Bytes& ext = {}) {
    // put_text writes a two-byte length and then the bytes, so the name's first byte sits at 4 + 2
    // + 2 + 2 (route, id length, "D1", name length), the offset the error tests poke. Rotation is
    // the only two-byte field in the fixed block, and the primary byte and display extension
    // follow it. A primary of 2 or a non-empty ext gives the malformed and the skippable variants.
    Bytes b = hex("00000003");
    put_text(b, id);
    put_text(b, "Main");
    for (auto v : hex("FFFFFF9C 00000000 00000780 00000438 00000780 00000438 00000F00 00000870"
                      "000007D0 005A"))
        b.push_back(v);
    b.push_back(primary);
    // The display's own extension length; decode skips these bytes, so a non-empty ext still
    // decodes to the same display.
    put_be(b, ext.size(), 2);
    b.insert(b.end(), ext.begin(), ext.end());
    return b;
}

// Generation 5 and the 64-byte device match one_display(), so an encoded one_display() equals this
// payload wrapped in a frame.
Bytes topology_payload(const std::vector<Bytes>& displays, const Bytes& extension,
                       std::uint64_t generation = 5, std::string_view device = kDevice) {
    Bytes b = hex("0001");
    put_text(b, device);
    put_be(b, generation, 8);
    put_be(b, displays.size(), 2);
    for (const auto& d : displays)
        b.insert(b.end(), d.begin(), d.end());
    put_be(b, extension.size(), 2);
    b.insert(b.end(), extension.begin(), extension.end());
    return b;
}

// Twelve bytes: a four-byte tag, two two-byte versions and four flag bytes; with its two-byte
// length prefix it accounts for the 14 in the empty-topology size.
const Bytes kLocalExtension = hex("43415031 0001 0001 00003FFF"); // "CAP1", 1, 1, 0x3fff

// Field-for-field twin of display_bytes(): decoding those bytes must give this descriptor, and
// encoding this descriptor must give those bytes.
topology::DisplayDescriptor main_display() {
    topology::DisplayDescriptor d;
    d.id = "D1";
    d.name = "Main";
    d.route_id = 3;
    d.x = -100;
    d.width = 1920;
    d.height = 1080;
    d.logical_width = 1920;
    d.logical_height = 1080;
    d.native_width = 3840;
    d.native_height = 2160;
    d.scale_milli = 2000;
    d.rotation = 90;
    d.primary = true;
    return d;
}

// Generation 5 and the local capability word pair with kLocalExtension, the extension the golden
// test expects encode to write for them.
topology::TopologyUpdate one_display() {
    return {kDevice, {main_display()}, 5, protocol::LOCAL_CAPABILITIES};
}

// Checks both directions against one hand-written frame: encode must reproduce it byte for byte,
// and decode must recover the device, the generation, the capabilities and each kind of display
// field, including the negative x and the primary flag.
TEST(TopologyCodec, GoldenFrame) {
    const Bytes want = frame(10, 11, 12, 0, topology_payload({display_bytes()}, kLocalExtension));
    auto encoded = topology::encode(one_display(), 11, 12);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, want);

    auto decoded = topology::decode(want);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->device_id, kDevice);
    EXPECT_EQ(decoded->generation, 5u);
    EXPECT_EQ(decoded->capabilities, protocol::LOCAL_CAPABILITIES);
    ASSERT_EQ(decoded->displays.size(), 1u);
    const auto& d = decoded->displays[0];
    EXPECT_EQ(d.id, "D1");
    EXPECT_EQ(d.name, "Main");
    EXPECT_EQ(d.x, -100);
    EXPECT_EQ(d.native_height, 2160u);
    EXPECT_EQ(d.rotation, 90);
    EXPECT_TRUE(d.primary);
}

TEST(TopologyCodec, EmptyTopologyAndNormalisedExtensions) {
    topology::TopologyUpdate empty{kDevice, {}, 1, protocol::LOCAL_CAPABILITIES};
    auto encoded = topology::encode(empty, 1, 1);
    ASSERT_TRUE(encoded);
    // 34 header bytes, then payload version 2, device length 2, device 64, generation 8, a zero
    // display count 2 and the 14-byte extension with its length; no display bytes appear.
    EXPECT_EQ(encoded->size(), 34 + 2 + 2 + 64 + 8 + 2 + 14);
    ASSERT_TRUE(topology::decode(*encoded));

    // Display extensions are skipped and further bytes inside "CAP1" ignored; re-encoding writes
    // the plain forms.
    const Bytes longer_cap = hex("43415031 0001 0001 00003FFF DEAD");
    const Bytes received =
        frame(10, 1, 2, 0, topology_payload({display_bytes("D1", 1, hex("0102"))}, longer_cap));
    // Decoding drops the display's 0102 extension and the DEAD tail but keeps the capability word,
    // so re-encoding gives exactly the golden payload.
    auto decoded = topology::decode(received);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*topology::encode(*decoded, 1, 2),
              frame(10, 1, 2, 0, topology_payload({display_bytes()}, kLocalExtension)));
}

// Maps raw extension bytes to the 64-bit word decode reports. An empty or differently tagged
// extension falls back to the legacy word. A CAP1 block puts its second version in the top 16
// bits, its first in the next 16 and the flags in the low 32, so versions 2 and 3 with flags 1
// give 0x0003000200000001.
TEST(TopologyCodec, CapabilityExtensionForms) {
    struct Case {
        const char* why;
        Bytes extension;
        std::uint64_t word;
    };
    const Case cases[] = {
        {"empty extension", {}, protocol::LEGACY_CAPABILITIES},
        {"another 4-byte tag", hex("43415032"), protocol::LEGACY_CAPABILITIES},
        {"versions 2 to 3, flags 0x1", hex("43415031 0002 0003 00000001"), 0x0003000200000001ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto decoded = topology::decode(frame(10, 1, 1, 0, topology_payload({}, c.extension)));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->capabilities, c.word);
    }
}

// Some cases break two rules so that the reported error shows which check runs first; for example,
// type 11 with a zeroed length byte is refused for its type, not its length. The trailing number
// is 2 or 11 only for the version and type refusals and 0 elsewhere.
TEST(TopologyCodec, DecodeErrorsInCheckOrder) {
    const Bytes good = frame(10, 1, 1, 0, topology_payload({display_bytes()}, kLocalExtension));
    Bytes sixty_five = topology_payload({}, {});
    // 2 + 2 + 64 + 8 steps over the payload version, device length, device and generation, and the
    // +1 lands on the count's low byte. The count alone must therefore trigger the refusal.
    sixty_five[2 + 2 + 64 + 8 + 1] = 65; // count low byte; no display follows
    Bytes trailing = good;
    trailing.push_back(0);
    // Appending a byte and raising byte 33, the low byte of the payload length, keeps the header
    // consistent, so the refusal can only come from the extra byte after the extension.
    trailing[33] += 1;
    // 16351 payload bytes plus the 34-byte header make a 16385-byte frame, which decode refuses by
    // length.
    Bytes oversize = header(10, 1, 1, 0, 16351);
    oversize.resize(34 + 16351);
    Bytes bad_utf8_name = display_bytes("D1");
    // 4 + 2 + 2 + 2 steps over the route, id length, "D1" and name length; 0xC0 can never begin
    // valid UTF-8.
    bad_utf8_name[4 + 2 + 2 + 2] = 0xC0; // first byte of "Main"
    Bytes nul_name = display_bytes("D1");
    nul_name[4 + 2 + 2 + 2 + 1] = 0; // "M\0in"
    const DecodeCase cases[] = {
        {"33 bytes", Bytes(good.begin(), good.begin() + 33), DecodeKind::Short, 0},
        {"magic", with_byte(good, 0, 'X'), DecodeKind::Magic, 0},
        {"header version 2", with_byte(good, 5, 2), DecodeKind::Version, 2},
        {"type 11 is checked before the length", with_byte(with_byte(good, 7, 11), 33, 0),
         DecodeKind::Type, 11},
        {"frame of 16385 bytes", oversize, DecodeKind::Length, 0},
        {"payload length disagrees", with_byte(good, 33, good[33] - 1), DecodeKind::Length, 0},
        {"payload of one byte", frame(10, 1, 1, 0, hex("00")), DecodeKind::Length, 0},
        {"payload version 2", frame(10, 1, 1, 0, hex("0002")), DecodeKind::Version, 2},
        {"device id truncated", frame(10, 1, 1, 0, hex("0001 0010 41")), DecodeKind::Length, 0},
        {"device id not UTF-8", frame(10, 1, 1, 0, topology_payload({}, {}, 1, "\xff")),
         DecodeKind::Payload, 0},
        {"65 displays before any is read", frame(10, 1, 1, 0, sixty_five), DecodeKind::Payload, 0},
        {"display name not UTF-8", frame(10, 1, 1, 0, topology_payload({bad_utf8_name}, {})),
         DecodeKind::Payload, 0},
        {"primary byte 2", frame(10, 1, 1, 0, topology_payload({display_bytes("D1", 2)}, {})),
         DecodeKind::Payload, 0},
        {"display cut short",
         frame(10, 1, 1, 0, hex("0001 0001 41 0000000000000001 0001 00000003")), DecodeKind::Length,
         0},
        {"bytes after the extension", trailing, DecodeKind::Length, 0},
        {"CAP1 alone", frame(10, 1, 1, 0, topology_payload({}, hex("43415031"))),
         DecodeKind::Length, 0},
        {"generation 0 fails validation", frame(10, 1, 1, 0, topology_payload({}, {}, 0)),
         DecodeKind::Payload, 0},
        {"display id with a NUL byte",
         frame(10, 1, 1, 0, topology_payload({display_bytes(std::string_view("D\0", 2))}, {})),
         DecodeKind::Payload, 0},
        {"display name with a NUL byte", frame(10, 1, 1, 0, topology_payload({nul_name}, {})),
         DecodeKind::Payload, 0},
        {"device id with a NUL byte",
         frame(10, 1, 1, 0, topology_payload({}, {}, 1, std::string_view("AB\0", 3))),
         DecodeKind::Payload, 0},
    };
    expect_refusals([](const Bytes& b) { return topology::decode(b); }, cases);
}

// Each case starts from the valid one_display() and applies one change. The x cases fix the edge
// rule: 0x7ffffff6 + 10 reaches 2^31 and passes, while + 11 goes past it and fails. A route id of
// 2^31 is refused, and a repeat of either the id or the route id sinks the whole update.
TEST(TopologyValidate, Rules) {
    struct Case {
        const char* why;
        void (*change)(topology::TopologyUpdate&);
        bool valid;
    };
    const Case cases[] = {
        {"as built", [](topology::TopologyUpdate&) {}, true},
        {"empty device id", [](topology::TopologyUpdate& t) { t.device_id.clear(); }, false},
        {"route id 2^31", [](topology::TopologyUpdate& t) { t.displays[0].route_id = 1u << 31; },
         false},
        {"x -100 width 100", [](topology::TopologyUpdate& t) { t.displays[0].width = 100; }, true},
        {"x 2^31-10 width 11",
         [](topology::TopologyUpdate& t) {
             t.displays[0].x = 0x7ffffff6;
             t.displays[0].width = 11;
         },
         false},
        {"x 2^31-10 width 10",
         [](topology::TopologyUpdate& t) {
             t.displays[0].x = 0x7ffffff6;
             t.displays[0].width = 10;
         },
         true},
        {"y + height overflows 32 bits",
         [](topology::TopologyUpdate& t) {
             // The check has to see the true sum: 0x7fffffff + 0xffffffff is 0x17ffffffe, which
             // wraps in 32 bits.
             t.displays[0].y = 0x7fffffff;
             t.displays[0].height = 0xffffffff;
         },
         false},
        {"rotation 45", [](topology::TopologyUpdate& t) { t.displays[0].rotation = 45; }, false},
        {"zero scale", [](topology::TopologyUpdate& t) { t.displays[0].scale_milli = 0; }, false},
        {"duplicate id",
         [](topology::TopologyUpdate& t) {
             // The copy changes only the route, so the id alone repeats.
             auto d = t.displays[0];
             d.route_id = 4;
             t.displays.push_back(d);
         },
         false},
        {"duplicate route id",
         [](topology::TopologyUpdate& t) {
             // The copy gets a new id but keeps route 3, so only the route id repeats.
             auto d = t.displays[0];
             d.id = "D2";
             t.displays.push_back(d);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto t = one_display();
        c.change(t);
        EXPECT_EQ(bool(t.validate()), c.valid);
    }
}

// replace returns an empty optional when it refuses an update, which happens for an equal
// generation and for another device even with a higher generation. An accepted update returns a
// flag about the display named by the second argument. It is false on the first update and when
// only the name and primary flag changed, and true once the display moved or disappeared.
TEST(TopologyState, ReplaceOnlyByNewerGenerationOfSameDevice) {
    topology::TopologyState state;
    auto first = one_display();
    EXPECT_EQ(state.replace(first, std::string_view("D1")).value_or(true), false);
    auto same = first;
    EXPECT_FALSE(state.replace(same, std::nullopt)) << "same generation";
    auto other = first;
    other.device_id = std::string(64, 'B');
    other.generation = 9;
    EXPECT_FALSE(state.replace(other, std::nullopt)) << "other device";

    // The refused updates left generation 5 stored, so 6 is accepted here despite the other
    // device's 9.
    auto renamed = first;
    renamed.generation = 6;
    renamed.displays[0].name = "Renamed";
    renamed.displays[0].primary = false;
    EXPECT_EQ(state.replace(renamed, std::string_view("D1")).value_or(true), false);

    auto moved = first;
    moved.generation = 7;
    moved.displays[0].x = 0;
    EXPECT_EQ(state.replace(moved, std::string_view("D1")).value_or(false), true);

    auto gone = first;
    gone.generation = 8;
    gone.displays.clear();
    EXPECT_EQ(state.replace(gone, std::string_view("D1")).value_or(false), true);
    // The latest accepted generation stays current even though it holds no displays.
    EXPECT_EQ(state.current()->generation, 8u);
}

// Deleter that lets unique_ptr hand each C topology back to px_topology_free.
struct TopologyFree {
    void operator()(PxTopology* t) const { px_topology_free(t); }
};
using Handle = std::unique_ptr<PxTopology, TopologyFree>;

// A display that is accepted on its own: every size pair is 1920x1080, the scale is 1000 and it is
// primary. Value-initialisation leaves the position and rotation at zero.
PxDisplayInfo info(std::uint32_t route) {
    PxDisplayInfo i{};
    i.routeId = route;
    i.width = i.logicalWidth = i.nativeWidth = 1920;
    i.height = i.logicalHeight = i.nativeHeight = 1080;
    i.scaleMilli = 1000;
    i.primary = 1;
    return i;
}

// add_display reports 1 for an accepted display and 0 for a refused one, which it leaves out of
// the list; only "Main" and "Side" get in, so the count is 2.
TEST(TopologyFfi, BuildInspectEncodeDecode) {
    Handle t(px_topology_new(kDevice.c_str(), 3));
    ASSERT_TRUE(t);
    auto first = info(1);
    EXPECT_EQ(px_topology_add_display(t.get(), "D1", "Main", &first), 1);

    auto big_route = info(1u << 31);
    EXPECT_EQ(px_topology_add_display(t.get(), "D2", "x", &big_route), 0);
    auto same_id = info(2);
    EXPECT_EQ(px_topology_add_display(t.get(), "D1", "x", &same_id), 0);
    auto same_route = info(1);
    EXPECT_EQ(px_topology_add_display(t.get(), "D2", "x", &same_route), 0);
    auto rotated = info(2);
    rotated.rotationDegrees = 45;
    EXPECT_EQ(px_topology_add_display(t.get(), "D2", "x", &rotated), 0);
    auto primary_two = info(2);
    primary_two.primary = 2;
    // A primary byte of 2 is accepted here, unlike in decode where it is a payload error, and it
    // reads back as not primary.
    EXPECT_EQ(px_topology_add_display(t.get(), "D2", "Side", &primary_two), 1);
    EXPECT_EQ(px_topology_add_display(t.get(), "D3", "\xff", &primary_two), 0);
    ASSERT_EQ(px_topology_display_count(t.get()), 2u);

    PxDisplayInfo got{};
    ASSERT_EQ(px_topology_display_info(t.get(), 1, &got), 1);
    EXPECT_EQ(got.routeId, 2u);
    EXPECT_EQ(got.primary, 0) << "a primary byte of 2 is not primary";
    EXPECT_EQ(px_topology_display_info(t.get(), 2, &got), 0);

    // px_topology_string picks a field: 0 is the device id and ignores the index, 1 is a display's
    // id and 2 its name. Other fields or indices give -1. It returns the length without the
    // terminator but needs room for one, so "Side" needs a capacity of 5.
    char text[8];
    EXPECT_EQ(px_topology_string(t.get(), 1, 2, text, 4), -1) << "capacity equal to the length";
    EXPECT_EQ(px_topology_string(t.get(), 1, 2, text, 5), 4);
    EXPECT_STREQ(text, "Side");
    EXPECT_EQ(px_topology_string(t.get(), 0, 1, text, sizeof text), 2);
    EXPECT_EQ(px_topology_string(t.get(), 0, 3, text, sizeof text), -1);
    EXPECT_EQ(px_topology_string(t.get(), 9, 1, text, sizeof text), -1);
    char id[65];
    EXPECT_EQ(px_topology_string(t.get(), 99, 0, id, sizeof id), 64) << "index ignored";

    std::uint8_t frame[16384];
    // encode returns the frame length and gives -1 when the buffer is even one byte short.
    const int64_t n = px_topology_encode(t.get(), 1, 2, frame, sizeof frame);
    ASSERT_GT(n, 0);
    EXPECT_EQ(px_topology_encode(t.get(), 1, 2, frame, static_cast<size_t>(n - 1)), -1);
    Handle back(px_topology_decode(frame, static_cast<size_t>(n)));
    ASSERT_TRUE(back);
    // The decoded copy keeps generation 3 and both displays, and its local capability word is
    // reported as flags 0x3fff.
    EXPECT_EQ(px_topology_generation(back.get()), 3u);
    EXPECT_EQ(px_topology_display_count(back.get()), 2u);
    EXPECT_EQ(px_topology_capabilities(back.get()), 0x3fffu);
    EXPECT_EQ(px_topology_input_compatible(back.get()), 1);
    // With one byte cut off, the header's payload length no longer matches the bytes, so decode
    // returns null.
    EXPECT_FALSE(px_topology_decode(frame, static_cast<size_t>(n - 1)));
    EXPECT_FALSE(px_topology_decode(frame, 16385));
}

// A handle can be made with generation 0 or an empty device id, but such a topology fails
// validation: no display can be added and encode fails. A null argument makes each call shown here
// return its failure value, and px_topology_free accepts null.
TEST(TopologyFfi, UnusableTopologiesAndNulls) {
    Handle zero(px_topology_new(kDevice.c_str(), 0));
    ASSERT_TRUE(zero);
    auto i = info(1);
    EXPECT_EQ(px_topology_add_display(zero.get(), "D1", "Main", &i), 0) << "generation 0";
    Handle empty_id(px_topology_new("", 1));
    EXPECT_EQ(px_topology_add_display(empty_id.get(), "D1", "Main", &i), 0);
    std::uint8_t out[256];
    EXPECT_EQ(px_topology_encode(zero.get(), 1, 1, out, sizeof out), -1);

    EXPECT_FALSE(px_topology_new(nullptr, 1));
    // A device id that is not valid UTF-8 is refused at creation.
    EXPECT_FALSE(px_topology_new("\xc0\xaf", 1));
    EXPECT_EQ(px_topology_add_display(nullptr, "D1", "Main", &i), 0);
    EXPECT_EQ(px_topology_add_display(zero.get(), nullptr, "Main", &i), 0);
    EXPECT_EQ(px_topology_add_display(zero.get(), "D1", "Main", nullptr), 0);
    EXPECT_EQ(px_topology_display_count(nullptr), 0u);
    EXPECT_EQ(px_topology_display_info(nullptr, 0, &i), 0);
    EXPECT_EQ(px_topology_string(nullptr, 0, 0, reinterpret_cast<char*>(out), 8), -1);
    EXPECT_EQ(px_topology_generation(nullptr), 0u);
    EXPECT_EQ(px_topology_encode(nullptr, 1, 1, out, sizeof out), -1);
    EXPECT_FALSE(px_topology_decode(nullptr, 0));
    EXPECT_EQ(px_topology_input_compatible(nullptr), 0);
    EXPECT_EQ(px_topology_capabilities(nullptr), 0u);
    px_topology_free(nullptr);
}

// px_topology_capabilities reports 32-bit flags, and input_compatible gives 0 or 1 from the
// received word. With no extension the flags are 0x3e3 and the topology is compatible. A version
// range of 2 to 2, or flags with bit 0 clear, report 0 and incompatible. Received flags 0x3C3 come
// back as 0x3a3, so the reported value is not a copy of the wire flags.
TEST(TopologyFfi, CapabilitiesOfReceivedWords) {
    struct Case {
        const char* why;
        Bytes extension;
        uint32_t flags;
        int compatible;
    };
    const Case cases[] = {
        {"no extension", {}, 0x3e3, 1},
        {"versions 2 to 2", hex("43415031 0002 0002 00003FFF"), 0, 0},
        {"receiver only", hex("43415031 0001 0001 000003C3"), 0x3a3, 1},
        {"no input bit", hex("43415031 0001 0001 00003FFE"), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Bytes f = frame(10, 1, 1, 0, topology_payload({}, c.extension));
        Handle t(px_topology_decode(f.data(), f.size()));
        ASSERT_TRUE(t);
        EXPECT_EQ(px_topology_capabilities(t.get()), c.flags);
        EXPECT_EQ(px_topology_input_compatible(t.get()), c.compatible);
    }
}

} // namespace
