#pragma once
// The driver diagnostic commands: each talks to the minifilter over its own control connection,
// independent of a running service. Every function returns the process exit code.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "port/port.h"

namespace vl::svc {

namespace fp = vl::port;

// Takes the connection, sends QueryStats / PurgeCache, closes it whatever the outcome.
vl::Result<fp::KernelCacheStats, fp::PortError> query_kernel_cache_stats(fp::Port control);
vl::Result<std::uint32_t, fp::PortError> purge_kernel_cache(fp::Port control);

// The multi-line statistics text of `cache-stats`.
std::string cache_stats_text(const fp::KernelCacheStats& s);

// `args` are the arguments after the command word.
int cmd_port_cycle(std::span<const std::string> args, std::FILE* out, std::FILE* err);
int cmd_cache_stats(std::FILE* out, std::FILE* err);
int cmd_purge_cache(std::FILE* out, std::FILE* err);
int cmd_add_suspect(std::uint32_t pid, std::FILE* out, std::FILE* err);
int cmd_remove_suspect(std::uint32_t pid, std::FILE* out, std::FILE* err);
int cmd_clear_suspects(std::FILE* out, std::FILE* err);

}  // namespace vl::svc
