#pragma once
// The service's log lines (one per start, stop and failed start) and the
// masking that keeps passwords out of them.

#include <cstdint>
#include <string>
#include <string_view>

namespace app {

// `text` with every password it carries replaced by "***": the value of a
// Password=/Pwd= pair (any case, ';' or blank separated, quoted or braced
// values included) and the password of a URL's user information
// (scheme://user:password@host).
std::string MaskSecrets(std::string_view text);

struct StartInfo {
    std::string connectString;
    std::string centerAddress;
    int tcpPort = 0;
    int udpPort = 0;
    std::string user;
};

struct StopCounters {
    std::uint64_t queued = 0;
    std::uint64_t executed = 0;
    std::uint64_t rejected = 0;
    std::uint64_t dropped = 0;
    std::uint64_t retried = 0;
    std::uint64_t discarded = 0;
    // With the statement journal: how many statements wait in it for the
    // next start (shown as waiting=N).
    bool journal = false;
    std::uint64_t waiting = 0;
};

std::string StartedLine(const StartInfo& info);
std::string StoppedLine(const StopCounters& counters);
// `reason` is the operator's message; `detail`, when given, says why.
std::string StartFailedLine(std::string_view reason, std::string_view detail = {});

}  // namespace app
