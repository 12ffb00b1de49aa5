#pragma once
// One event as a consumer sees it: the header fields it uses and its properties by name. On
// Windows the properties are read from the ETW event with TDH; the Linux sources and the replay
// build the same properties (little-endian integers, UTF-16LE texts with their NUL), so the
// decoding below the callbacks is the same on both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::response::events {

class EventRecord {
 public:
  virtual ~EventRecord() = default;
  virtual std::uint16_t id() const = 0;
  // The header's process id: the process that caused the event.
  virtual std::uint32_t process_id() const = 0;
  // The header's time stamp: system time in 100-ns units since 1601-01-01 (FILETIME).
  virtual std::uint64_t timestamp() const = 0;
  // The property's bytes, or nothing when the event has no such property or it is empty.
  virtual std::optional<std::string> property(std::string_view name) const = 0;
};

// An event built in memory: the Linux sources, the replay and the tests.
class PropertyEvent final : public EventRecord {
 public:
  PropertyEvent(std::uint16_t id, std::uint32_t pid, std::uint64_t timestamp)
      : id_(id), pid_(pid), timestamp_(timestamp) {}
  std::uint16_t id() const override { return id_; }
  std::uint32_t process_id() const override { return pid_; }
  std::uint64_t timestamp() const override { return timestamp_; }
  std::optional<std::string> property(std::string_view name) const override;

  PropertyEvent& set(std::string name, std::string bytes);
  PropertyEvent& set_u32(std::string name, std::uint32_t v);
  PropertyEvent& set_u64(std::string name, std::uint64_t v);
  // UTF-16LE units of the UTF-8 text followed by a NUL unit, as TDH gives a string property.
  PropertyEvent& set_text(std::string name, std::string_view utf8);

 private:
  std::uint16_t id_;
  std::uint32_t pid_;
  std::uint64_t timestamp_;
  std::vector<std::pair<std::string, std::string>> props_;
};

// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

// Property text: 8-bit text decoded as UTF-8 when the buffer is shorter than 2 bytes or its
// second byte is not zero, UTF-16LE otherwise; invalid sequences become U+FFFD, trailing NULs
// are removed.
std::string property_string(std::string_view bytes);
// The bytes two at a time as little-endian units; a trailing odd byte is dropped.
std::u16string utf16_units(std::string_view bytes);
// The first 4 (8) bytes as a little-endian integer, or nothing when the buffer is shorter.
std::optional<std::uint32_t> le_u32(std::string_view bytes);
std::optional<std::uint64_t> le_u64(std::string_view bytes);

// UTF-16LE units of the UTF-8 text followed by a NUL unit: a string property as TDH gives it.
std::string utf16le_property(std::string_view utf8);

// The text after the last "\" or "/", or the whole text when it has neither.
std::string_view base_name(std::string_view image);

}  // namespace vl::response::events
