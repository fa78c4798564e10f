/*
 * Discards SIGPIPE process-wide, so such write failures show as return values.
 */
#include "morv/util/signals.hpp"

#include <csignal>

namespace morv {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace morv
