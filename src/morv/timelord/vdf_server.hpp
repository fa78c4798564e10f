#pragma once
// The plain TCP side of the timelord: the server VDF clients connect to and
// the reads and writes of one client connection. Asio stays in the .cpp.
// Loop-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/task.hpp"

namespace morv::timelord {

struct VdfClientLink;
using VdfClientPtr = std::shared_ptr<VdfClientLink>;

// The IP of the client in normal form (IPv4-mapped addresses unmapped).
const std::string& link_ip(const VdfClientLink& link);
// Closes the connection; pending reads and writes end with an error.
void close_link(VdfClientLink& link);

// A read of exactly `size` bytes: the bytes, or the error's text.
struct LinkRead {
  std::optional<std::string> data;
  std::string error;
};
async::Task<LinkRead> read_link(VdfClientPtr link, std::size_t size);
// False when the connection failed.
async::Task<bool> write_link(VdfClientPtr link, std::string bytes);

class VdfServer {
 public:
  // Resolves `host` and listens on it (port 0: a free port). Throws when
  // that fails.
  static async::Task<std::unique_ptr<VdfServer>> listen(async::Executor ex, std::string host, std::uint16_t port);
  ~VdfServer();

  std::uint16_t port() const;
  // The next connection; null once closed.
  async::Task<VdfClientPtr> accept();
  void close();

  struct Impl;

 private:
  explicit VdfServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The addresses of `names` (addresses as they are, names resolved), in
// normal form; names that do not resolve are left out with a warning.
async::Task<std::vector<std::string>> resolve_whitelist(std::vector<std::string> names);

}  // namespace morv::timelord
