// The port client against the stand-in minifilter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "port/port.h"
#include "port/tests/sim_fixture.h"

using namespace vl::port;
using vl::port::testing::SimRun;
using vl::port::testing::TempData;

namespace {

// Runs the port client against a scripted simulator and compares decoded messages, simulator
// events and exact error texts. A typical test creates TempData, starts SimRun with a script,
// connects, takes a request with get_message and answers it. TempData is declared first, so it is
// destroyed last, after the ports and the simulator. Where an effect shows up in the simulator,
// the test waits for its event before checking the result.
vl::fltsim::SimConfig quiet_config() {
  vl::fltsim::SimConfig c;
  c.stay = true;
  return c;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed
// connect the caller gets an invalid Port, on which get_message returns an error, so the test
// still fails in an orderly way.
Port scan_port() {
  auto p = connect_scan_port();
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : port_error_text(p.error()));
  return p.ok() ? std::move(*p) : Port();
}

}  // namespace

TEST(Port, RequestFieldsAndMessageIdEchoed) {
  TempData data;
  auto file = data.dir() / "sample.bin";
  vl::port::testing::write_file(file, std::string(1234, 'x'));
  SimRun sim(quiet_config(), {"wait-connections 1", "open 777 " + file.string()});
  Port port = scan_port();
  auto msg = get_message(port);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->version, 2u);
  EXPECT_EQ(msg->kind, 0u);
  EXPECT_EQ(msg->requester_pid, 777u);
  EXPECT_EQ(msg->size, 1234u);
  // file_id and volume are expected to be the inode and device numbers that stat gives for the
  // same file.
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(msg->file_id, std::uint64_t(st.st_ino));
  EXPECT_EQ(msg->volume, std::uint64_t(st.st_dev));
  EXPECT_EQ(message_path(*msg), file.string());
  ASSERT_TRUE(reply_message(port, msg->message_id, PortVerdict::Block, 123456789).ok());
  ASSERT_TRUE(sim.wait_for([](const auto& l) { return l.contains("verdict"); }));
  auto a = sim.answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["id"], msg->message_id);
  EXPECT_EQ(a[0]["verdict"], "block");
  EXPECT_EQ(a[0]["score"], 123456789u);
  EXPECT_EQ(a[0]["late"], false);
}

TEST(Port, LongAndEmptyPaths) {
  TempData data;
  // One slash and 599 letters make 600 units. The message reports that full length in path_units
  // but carries only the first 512, which is what message_path returns.
  std::string longpath = "/" + std::string(599, 'p');
  {
    vl::fltsim::SimConfig c = quiet_config();
    c.long_paths = true;
    SimRun sim(c, {"wait-connections 1", "open 1 " + longpath});
    Port port = scan_port();
    auto msg = get_message(port);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(msg->path_units, 600);
    EXPECT_EQ(message_path(*msg), longpath.substr(0, 512));
  }
  {
    vl::fltsim::SimConfig c = quiet_config();
    // With a length of 0 the decoded path is empty, although the script opens /some/file.
    c.path_units = 0;
    SimRun sim(c, {"wait-connections 1", "open 1 /some/file"});
    Port port = scan_port();
    auto msg = get_message(port);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(message_path(*msg), "");
  }
}

TEST(Port, SurrogatesInPaths) {
  TempData data;
  // The paths are given as UTF-16 units in hex. d800 followed by 62 has no low surrogate, while
  // d83d de00 is a valid pair: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
  SimRun sim(quiet_config(), {"wait-connections 1", "open-utf16 5 2f 61 d800 62",
                              "open-utf16 5 2f d83d de00"});
  Port port = scan_port();
  auto m1 = get_message(port);
  ASSERT_TRUE(m1.ok());
  // The lone surrogate becomes U+FFFD, the bytes EF BF BD. The literal is split because a "b"
  // right after \xBD would be read as another hex digit.
  EXPECT_EQ(message_path(*m1), "/a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(path_has_unpaired_surrogate(*m1));
  ASSERT_TRUE(reply_message(port, m1->message_id, PortVerdict::Allow, 0).ok());
  auto m2 = get_message(port);
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(message_path(*m2), "/\xF0\x9F\x98\x80");
  EXPECT_FALSE(path_has_unpaired_surrogate(*m2));
}

TEST(Port, WrongProtocolVersion) {
  TempData data;
  vl::fltsim::SimConfig c = quiet_config();
  // The request does arrive, but get_message rejects it after decoding because 3 differs from
  // PROTOCOL_VERSION, which is 2.
  c.request_version = 3;
  SimRun sim(c, {"wait-connections 1", "open 1 /x"});
  Port port = scan_port();
  auto msg = get_message(port);
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().kind, PortError::Kind::Protocol);
  EXPECT_EQ(port_error_text(msg.error()), "driver protocol version 3 != service 2");
}

TEST(Port, LateReplyGetsNoWaiter) {
  TempData data;
  vl::fltsim::SimConfig c = quiet_config();
  c.reply_timeout_ms = 0;
  SimRun sim(c, {"wait-connections 1", "open 1 /late"});
  Port port = scan_port();
  auto msg = get_message(port);
  ASSERT_TRUE(msg.ok());
  // Waiting for the timeout first makes the reply late for certain. The refusal then comes back as
  // the status 0x801f0020, which is_late_reply recognises.
  ASSERT_TRUE(sim.wait_event("timed-out"));
  auto r = reply_message(port, msg->message_id, PortVerdict::Allow, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_late_reply());
  EXPECT_EQ(port_error_text(r.error()), "FilterReplyMessage failed: 0x801f0020");
  ASSERT_TRUE(sim.wait_for([](const auto& l) { return l.value("late", false); }));
}

TEST(Port, ConnectErrors) {
  TempData data;
  // No simulator runs yet, so the connect fails and is reported as file not found, 0x80070002.
  auto none = connect_control_port();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(port_error_text(none.error()), "FilterConnectCommunicationPort failed: 0x80070002");
  {
    vl::fltsim::SimConfig c = quiet_config();
    c.refuse_all = true;
    SimRun sim(c);
    auto p = connect_scan_port();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(port_error_text(p.error()), "FilterConnectCommunicationPort failed: 0x80070005");
  }
  {
    vl::fltsim::SimConfig c = quiet_config();
    c.slots = 2;
    SimRun sim(c);
    // Two scan connections take both slots, so the control connection is refused with 0x800704d6.
    // b stays open to the end of the block, so the later connect can only use the slot that a gave
    // up.
    Port a = scan_port(), b = scan_port();
    auto p = connect_control_port();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(port_error_text(p.error()), "FilterConnectCommunicationPort failed: 0x800704d6");
    close_port(a);
    EXPECT_FALSE(a.valid());
    close_port(a);  // closing twice is a no-op
    auto again = connect_control_port();  // the closed slot is free at once
    EXPECT_TRUE(again.ok());
  }
}

TEST(Port, CommandsChangeTheDriverState) {
  TempData data;
  vl::fltsim::SimConfig c = quiet_config();
  auto f = data.dir() / "f";
  vl::port::testing::write_file(f, "abc");
  // The same file is opened twice. The first open is a miss that asks the service; the Allow
  // answer is cached, and the second open is a hit that needs no request, hence one entry, one hit
  // and one miss below.
  SimRun sim(c, {"wait-connections 1", "open 1 " + f.string(), "wait-idle", "open 1 " + f.string()});
  Port scan = scan_port();
  auto msg = get_message(scan);
  ASSERT_TRUE(msg.ok());
  ASSERT_TRUE(reply_message(scan, msg->message_id, PortVerdict::Allow, 0).ok());
  ASSERT_TRUE(sim.wait_event("cache-hit"));

  auto control = connect_control_port();
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(add_suspect(*control, 10).ok());
  ASSERT_TRUE(add_suspect(*control, 11).ok());
  ASSERT_TRUE(remove_suspect(*control, 10).ok());
  auto st = query_stats(*control);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->entries, 1u);
  EXPECT_EQ(st->hits, 1u);
  EXPECT_EQ(st->misses, 1u);
  // Pids 10 and 11 were added and 10 was removed, which leaves one.
  EXPECT_EQ(st->suspects, 1u);
  ASSERT_TRUE(clear_suspects(*control).ok());
  auto purged = purge_cache(*control);
  ASSERT_TRUE(purged.ok());
  // The purge returns the number of entries it dropped, so the 1 matches the entry count read
  // before it.
  EXPECT_EQ(*purged, 1u);
  // QueryStats on a scan connection works too.
  auto st2 = query_stats(scan);
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(st2->entries, 0u);
  EXPECT_EQ(st2->suspects, 0u);
}

TEST(Port, OldProtocolDriverFailsQueryStats) {
  TempData data;
  vl::fltsim::SimConfig c = quiet_config();
  // The connection itself is accepted; only the command fails, so the error has the reply text and
  // not the connect text.
  c.fail_query_stats = true;
  SimRun sim(c);
  auto control = connect_control_port();
  ASSERT_TRUE(control.ok());
  auto st = query_stats(*control);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(port_error_text(st.error()), "FilterReplyMessage failed: 0x80070057");
}

TEST(Port, JournalNotificationComesBeforeTheWrite) {
  TempData data;
  auto f = data.dir() / "doc.txt";
  vl::port::testing::write_file(f, "original\n");
  SimRun sim(quiet_config(), {"wait-connections 1", "add-suspect 66", "write 66 " + f.string()});
  Port port = scan_port();
  auto msg = get_message(port);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->kind, kKindJournal);
  EXPECT_EQ(msg->requester_pid, 66u);
  // The size is that of the file before the write: eight letters and a newline.
  EXPECT_EQ(msg->size, 9u);
  EXPECT_EQ(vl::port::testing::read_file(f), "original\n");  // not changed before the answer
  ASSERT_TRUE(reply_message(port, msg->message_id, PortVerdict::Allow, 0).ok());
  // The write goes ahead only after the reply, so the file is read again once the event confirms
  // it.
  ASSERT_TRUE(sim.wait_event("written"));
  EXPECT_EQ(vl::port::testing::read_file(f), "original\nwritten by pid 66\n");
  auto st = query_stats(port);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->suspect_writes, 1u);
  EXPECT_EQ(st->cleanups_file_modified, 1u);
}

TEST(Port, DroppedConnectionEndsGetMessage) {
  TempData data;
  SimRun sim(quiet_config(), {"wait-connections 1", "drop"});
  Port port = scan_port();
  auto msg = get_message(port);
  ASSERT_FALSE(msg.ok());
  // The lost connection is noticed inside get_message, so the error carries that call's text with
  // the disconnect code 0x800700e9.
  EXPECT_EQ(port_error_text(msg.error()), "FilterGetMessage failed: 0x800700e9");
}

TEST(Port, LoadFilterDriver) {
  TempData data;
  // Computed in the same way as in load_filter_driver, so the expected text holds for root and for
  // other users.
  std::string privilege = ::geteuid() == 0 ? "ok" : "FAILED";
  auto r = load_filter_driver("vlcflt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FilterLoad 0x80070002 (SeLoadDriverPrivilege enable " + privilege +
                           "), StartService error 1060");
  // Once the simulator accepts connections, the same call succeeds and names FilterLoad as the way
  // the driver was loaded.
  SimRun sim(quiet_config());
  auto ok = load_filter_driver("vlcflt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "FilterLoad");
}
