#pragma once
// SHA-256 through OpenSSL (which picks the processor's SHA extensions at run time).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vl {

using Digest256 = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  Digest256 finish();  // the context starts again afterwards

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest256 sha256(std::span<const std::uint8_t> bytes);
inline Digest256 sha256(std::string_view bytes) {
  return sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace vl
