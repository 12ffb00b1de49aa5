/*
 * Pins the byte layout of the port records and the rules for the text taken from them. Encoders
 * are compared with hex strings written out by hand, so a change made alike in an encoder and its
 * decoder still fails; decoders are then run on the same bytes to check the way back. The rest
 * covers the edges: messages shorter or longer than the record, path counts beyond the buffer,
 * unpaired surrogates, counters near overflow and the exact error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/open_path.h"
#include "port/wire.h"

using namespace vl::port;

namespace {

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // High half first, so the byte 0x1f becomes "1f" and the string reads in memory order.
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace

TEST(Wire, ContextBytes) {
  EXPECT_EQ(hex(encode_context({2, 0})), "0200000000000000");
  EXPECT_EQ(hex(encode_context({2, 1})), "0200000001000000");
  // Four different bytes in the version show up a wrong byte order, which a value such as 2 could
  // hide in part.
  auto b = encode_context({0x01020304, 1});
  auto c = decode_context(b);
  EXPECT_EQ(c.version, 0x01020304u);
  EXPECT_EQ(c.role, 1u);
}

TEST(Wire, RequestGoldenBytes) {
  ScanRequest r;
  r.reply_length = 32;
  r.message_id = 0x1122334455667788ull;
  r.version = 2;
  r.kind = 1;
  r.requester_pid = 0xA1B2C3D4;
  r.file_id = 0x0102030405060708ull;
  r.volume = 0xF0E0D0C0B0A09080ull;
  r.size = 4096;
  // Nine units: two backslashes, the six letters of Device and the X. They fill 18 bytes from
  // offset 64, and path_units reads 0900.
  set_request_path(r, u"\\Device\\X");
  auto b = encode_request(r);
  ASSERT_EQ(b.size(), 1088u);
  EXPECT_EQ(hex(std::span(b).first(64)),
            "20000000" "00000000" "8877665544332211"   // header
            "02000000" "00000000" "01000000" "d4c3b2a1"  // version, reserved, kind, pid
            "0807060504030201" "8090a0b0c0d0e0f0"        // file id, volume
            "0010000000000000" "0900" "000000000000");  // size, path_units, padding
  EXPECT_EQ(hex(std::span(b).subspan(64, 18)), "5c004400650076006900630065005c005800");
  // ASSERT rather than EXPECT, so a dirty tail is reported once and not for each of up to 1006
  // bytes.
  for (std::size_t i = 64 + 18; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

  ScanRequest d = decode_request(b);
  EXPECT_EQ(d.message_id, r.message_id);
  EXPECT_EQ(d.kind, 1u);
  EXPECT_EQ(d.requester_pid, 0xA1B2C3D4u);
  EXPECT_EQ(d.file_id, r.file_id);
  EXPECT_EQ(d.volume, r.volume);
  EXPECT_EQ(d.size, 4096u);
  EXPECT_EQ(d.path_units, 9);
  EXPECT_EQ(message_path(d), "\\Device\\X");
}

TEST(Wire, ShortAndLongMessagesDecodeWithinTheBuffer) {
  // Twenty bytes reach just to the end of the version field at offset 16, so version is all ones
  // while kind and everything after it decode as 0.
  std::vector<std::uint8_t> shortmsg(20, 0xFF);
  ScanRequest d = decode_request(shortmsg);
  EXPECT_EQ(d.version, 0xFFFFFFFFu);
  EXPECT_EQ(d.kind, 0u);
  EXPECT_EQ(d.path_units, 0);
  // The bytes past 1088 are ignored. The declared count becomes 0x4141, or 16705 units, and is
  // kept as received; only the text is cut to the 512 units the buffer holds.
  std::vector<std::uint8_t> longmsg(5000, 0x41);
  d = decode_request(longmsg);
  EXPECT_EQ(d.path_units, 0x4141);
  EXPECT_EQ(message_path(d).size(), 512u * 3);  // 512 units of U+4141, three bytes each
}

TEST(Wire, OpenPathKeepsTheRequestsOwnName) {
  ScanRequest r;
  // The literal is split before the b because b is a hex digit and would otherwise be taken into
  // the \xD800 escape.
  set_request_path(r, u"\\Device\\V\\a\xD800" u"b");
  auto p = request_open_path(r);
  if constexpr (sizeof(std::filesystem::path::value_type) == 2) {
    // Wide file names: the raw units, unpaired surrogate included, behind GLOBALROOT.
    ASSERT_TRUE(p);
    std::u16string want = u"\\\\?\\GLOBALROOT\\Device\\V\\a\xD800" u"b";
    EXPECT_EQ(p->native(), std::wstring(want.begin(), want.end()));
  } else {
    EXPECT_FALSE(p);  // byte file names: the text would name another file
  }
  set_request_path(r, u"/tmp/a b");
  p = request_open_path(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->generic_string(), "/tmp/a b");
}

TEST(Wire, ReplyGoldenBytes) {
  // The second group of four zero bytes is the gap between status and message_id; it keeps the
  // 64-bit id at offset 8.
  auto b = encode_reply({0, 0x0102030405060708ull, 2, uint32_t(PortVerdict::Arbitrate), ~0ull});
  EXPECT_EQ(hex(b), "00000000" "00000000" "0807060504030201" "02000000" "02000000"
                    "ffffffffffffffff");
  ScanReply r = decode_reply(b);
  EXPECT_EQ(r.message_id, 0x0102030405060708ull);
  EXPECT_EQ(r.verdict, 2u);
  EXPECT_EQ(r.score_scaled, ~0ull);
  EXPECT_EQ(uint32_t(PortVerdict::Allow), 0u);
  EXPECT_EQ(uint32_t(PortVerdict::Block), 1u);
}

TEST(Wire, CommandGoldenBytes) {
  struct Case {
    CommandCode code;
    std::uint32_t pid;
    const char* bytes;
    // Length in bytes of the driver's answer to this command; 0 where it sends none.
    std::size_t answer;
  };
  // The pid is little-endian too: 4242 is 0x1092 and appears as 92100000.
  const Case cases[] = {
      {CommandCode::QueryStats, 0, "02000000010000000000000000000000", 64},
      {CommandCode::AddSuspect, 4242, "02000000020000009210000000000000", 0},
      {CommandCode::RemoveSuspect, 7, "02000000030000000700000000000000", 0},
      {CommandCode::ClearSuspects, 0, "02000000040000000000000000000000", 0},
      {CommandCode::PurgeCache, 0, "02000000050000000000000000000000", 4},
  };
  for (const auto& c : cases) {
    auto b = encode_command({2, std::uint32_t(c.code), c.pid});
    EXPECT_EQ(hex(b), c.bytes);
    EXPECT_EQ(answer_size(c.code), c.answer);
    Command d = decode_command(b);
    EXPECT_EQ(d.command, std::uint32_t(c.code));
    EXPECT_EQ(d.pid, c.pid);
  }
}

TEST(Wire, CacheStatsGoldenBytesAndShortAnswers) {
  // Each counter has its own value, so two swapped fields would change the bytes. The zero groups
  // at offsets 0 and 52 belong to no counter.
  KernelCacheStats s{7, 1, 2, 3, 4, 5, 6, 0x0102030405060708ull};
  auto b = encode_cache_stats(s);
  EXPECT_EQ(hex(b), "00000000" "07000000" "0100000000000000" "0200000000000000"
                    "0300000000000000" "0400000000000000" "0500000000000000" "06000000"
                    "00000000" "0807060504030201");
  EXPECT_EQ(decode_cache_stats(b), s);
  // A shorter answer leaves the missing counters 0.
  KernelCacheStats part = decode_cache_stats(std::span<const std::uint8_t>(b).first(16));
  // Sixteen bytes cover the leading gap, entries and hits; misses starts at offset 16 and is the
  // first counter lost.
  EXPECT_EQ(part.entries, 7u);
  EXPECT_EQ(part.hits, 1u);
  EXPECT_EQ(part.misses, 0u);
  EXPECT_EQ(part.suspect_writes, 0u);
  // An empty answer is accepted as well and gives all zeros.
  EXPECT_EQ(decode_cache_stats({}), KernelCacheStats{});
}

TEST(Wire, HitRate) {
  // No lookups at all count as 0 percent, not as a division by zero.
  EXPECT_EQ(hit_rate_percent({}), 0.0);
  KernelCacheStats s;
  // One hit in four lookups: 1 * 100 / 4 = 25.
  s.hits = 1;
  s.misses = 3;
  EXPECT_EQ(hit_rate_percent(s), 25.0);
  s.hits = ~0ull;
  s.misses = ~0ull;  // the sum does not wrap
  EXPECT_EQ(hit_rate_percent(s), 50.0);
}

TEST(Wire, MessagePath) {
  struct Case {
    std::u16string units;
    // Count written to path_units in place of the real length; nullopt means the number of units
    // copied.
    std::optional<std::uint16_t> declared;
    std::string text;
    bool unpaired;
  };
  const Case cases[] = {
      {u"C:\\a.txt", std::nullopt, "C:\\a.txt", false},
      {u"abc", std::uint16_t(0), "", false},
      {u"a\xD800z", std::nullopt, "a\xEF\xBF\xBDz", true},                  // unpaired high
      {u"a\xDC00", std::nullopt, "a\xEF\xBF\xBD", true},                    // unpaired low
      {u"\xD83D\xDE00", std::nullopt, "\xF0\x9F\x98\x80", false},           // valid pair
      {u"x\xD83D", std::nullopt, "x\xEF\xBF\xBD", true},                    // high at the end
      {u"\xD83D\xDE00", std::uint16_t(1), "\xEF\xBF\xBD", true},            // pair cut by the count
  };
  // Both functions must agree on where the path ends: with a declared count of 1 the low half is
  // still in the buffer, yet the high half before it counts as unpaired.
  for (const auto& c : cases) {
    ScanRequest r;
    set_request_path(r, c.units, c.declared);
    EXPECT_EQ(message_path(r), c.text);
    EXPECT_EQ(path_has_unpaired_surrogate(r), c.unpaired);
  }
}

TEST(Wire, PathUnitsBeyondTheBufferYieldTheFirst512) {
  std::u16string longpath(600, u'a');
  // Index 511 is the last unit that fits, so a final Z shows that the text is cut after exactly
  // 512 units, neither earlier nor later.
  longpath[511] = u'Z';
  ScanRequest r;
  set_request_path(r, longpath, std::uint16_t(600));
  EXPECT_EQ(r.path_units, 600);
  std::string text = message_path(r);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.back(), 'Z');
  // Through the bytes as well.
  EXPECT_EQ(message_path(decode_request(encode_request(r))), text);
}

// Codes print as lower-case hex without padding, whatever case the literal was written in:
// 0x801F0020 gives 0x801f0020 and 0x5 stays 0x5.
TEST(Wire, ErrorTexts) {
  struct Case {
    PortError e;
    const char* text;
  };
  const Case cases[] = {
      {PortError::connect(0x80070002), "FilterConnectCommunicationPort failed: 0x80070002"},
      {PortError::get_message(0x800700e9), "FilterGetMessage failed: 0x800700e9"},
      {PortError::reply(0x801F0020), "FilterReplyMessage failed: 0x801f0020"},
      {PortError::reply(0x5), "FilterReplyMessage failed: 0x5"},
      {PortError::protocol(3, 2), "driver protocol version 3 != service 2"},
      {PortError::unsupported(), "filter ports are Windows-only"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_error_text(c.e), c.text);
  // The same code counts as a late reply only when it came from replying; from fetching a message
  // it does not.
  EXPECT_TRUE(PortError::reply(0x801F0020).is_late_reply());
  EXPECT_FALSE(PortError::get_message(0x801F0020).is_late_reply());
}

TEST(Wire, GlobalrootPath) {
  EXPECT_EQ(globalroot_path("\\Device\\HarddiskVolume3\\x.exe"),
            "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\x.exe");
  // The match needs the backslash after Device: with it even an empty remainder gets the prefix,
  // without it the text stays as it was.
  EXPECT_EQ(globalroot_path("\\Device\\"), "\\\\?\\GLOBALROOT\\Device\\");
  EXPECT_EQ(globalroot_path("\\Device"), "\\Device");
  EXPECT_EQ(globalroot_path("C:\\x"), "C:\\x");
  EXPECT_EQ(globalroot_path(""), "");
}
