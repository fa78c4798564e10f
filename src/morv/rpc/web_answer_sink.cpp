/*
 * Takes an HTTP answer body piece by piece and puts it into memory or a file, through zlib first
 * when begin() set up an inflater. The calls go begin() once, put() for each piece, then finish(),
 * or discard() on failure. put() counts bytes as received and deliver() counts them after
 * inflating, so the two totals differ for gzip. An open fd_ is what sends deliver() to the file
 * instead of body_.
 */
#include "morv/rpc/web_answer_sink.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace morv::rpc::web_detail {

// A gzip stream (or several members one after the other) inflated piece by
// piece.
class GzipInflater {
 public:
  GzipInflater() {
    // 16 + window bits: gzip header and trailer, not raw zlib.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw WebClientError("cannot start inflating the answer");
  }
  ~GzipInflater() { inflateEnd(&z_); }
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  template <class Out>
  void put(const char* data, std::size_t n, Out&& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    char buffer[16 * 1024];
    // Output that does not fit when the input runs out stays in zlib and comes with the next
    // piece. None is lost at the end, as the gzip trailer follows the data and is read only after
    // the data is out.
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member follows.
        if (inflateReset(&z_) != Z_OK) throw WebClientError("cannot inflate the answer");
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = sizeof buffer;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        throw WebClientError(std::string("the gzip answer is corrupt: ") + (z_.msg != nullptr ? z_.msg : "error"));
      }
      out(buffer, sizeof buffer - z_.avail_out);
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR && z_.avail_out != 0) break;  // needs more input
    }
  }
  bool ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ended_ = false;
};

AnswerSink::AnswerSink(const WebClientRequest& request) : request_(request) {}

AnswerSink::~AnswerSink() {
  if (fd_ >= 0) ::close(fd_);
}

void AnswerSink::begin(unsigned status, bool gzip, std::optional<std::uint64_t> content_length) {
  total_ = content_length;
  if (gzip && request_.accept_gzip) inflater_ = std::make_unique<GzipInflater>();
  if (status / 100 == 2 && request_.output_file) {
    fd_ = ::open(request_.output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      throw WebClientError("cannot write " + request_.output_file->string() + ": " + std::strerror(errno));
    }
    // Set only once the open succeeded, so discard() never removes a path this sink could not
    // open.
    file_path_ = request_.output_file;
  }
}

void AnswerSink::put(const char* data, std::size_t n) {
  if (n == 0) return;
  received_ += n;
  if (inflater_) {
    inflater_->put(data, n, [this](const char* d, std::size_t m) { deliver(d, m); });
  } else {
    deliver(data, n);
  }
  if (request_.on_progress) {
    // Bytes as sent never exceed the length announced; clamp all the same, so
    // that a share computed from them stays within 100%.
    const std::uint64_t received = total_ ? std::min(received_, *total_) : received_;
    request_.on_progress(received, total_);
  }
}

void AnswerSink::deliver(const char* data, std::size_t n) {
  if (n == 0) return;
  delivered_ += n;
  if (fd_ < 0) {
    // Checked before appending: with max_body 100 and 90 bytes held, a piece of 10 fits and one of
    // 11 throws.
    if (body_.size() + n > request_.max_body) {
      throw WebClientError("the answer is longer than " + std::to_string(request_.max_body) + " bytes");
    }
    body_.append(data, n);
    return;
  }
  while (n > 0) {
    const ssize_t wrote = ::write(fd_, data, n);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw WebClientError("cannot write " + file_path_->string() + ": " + std::strerror(errno));
    }
    data += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
}

void AnswerSink::finish() {
  // A gzip answer with no bytes at all passes as an empty body; otherwise the last member must
  // have reached its end.
  if (inflater_ && received_ > 0 && !inflater_->ended()) throw WebClientError("the gzip answer ended early");
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared before the close, so that neither the destructor nor discard() closes the number
    // again when close() fails.
    fd_ = -1;
    if (::close(fd) != 0) throw WebClientError("cannot write " + file_path_->string() + ": " + std::strerror(errno));
  }
}

void AnswerSink::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (file_path_) {
    std::error_code ignored;
    std::filesystem::remove(*file_path_, ignored);
    file_path_.reset();
  }
}

}  // namespace morv::rpc::web_detail
