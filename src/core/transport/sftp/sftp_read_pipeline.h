#pragma once
#include "core/base/internal_only.h"

// How SftpClient::read_files reads a group of files over one session. Every
// file goes through the phases below on its own; the pipeline sends what
// each file can send now, within the limit of requests in flight (answers
// held back for order count too, so memory stays bounded), the files that
// started first before the next ones, and hands every answer to the file it
// belongs to.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/transport/sftp/sftp_client.h"

namespace tavrin {

class SftpPacket;

class SftpReadPipeline {
 public:
  // `outcomes` is reset to one per path; each is filled in as its file ends.
  SftpReadPipeline(SftpClient& client, const std::vector<std::string>& paths,
                   std::vector<SftpClient::ReadOutcome>& outcomes,
                   const SftpClient::FileSink& sink);
  SftpReadPipeline(const SftpReadPipeline&) = delete;
  SftpReadPipeline& operator=(const SftpReadPipeline&) = delete;

  // Until every file has ended and every answer is in. A broken session or
  // an interruption is thrown, with the files not yet done left so and the
  // answers still due abandoned.
  void run();

 private:
  enum class Phase : std::uint8_t {
    waiting,   // not started
    opening,   // STAT and OPEN sent
    reading,   // the handle is in; READs go out while there is room
    closing,   // read to its end; CLOSE sent
    draining,  // failed with READs due; its handle is closed once they are in
    finished,  // the outcome is final
  };
  enum class Step : std::uint8_t { stat, open, read, close, cleanup };
  struct Range {
    std::uint64_t offset;
    std::uint32_t length;
  };
  struct Request {
    std::size_t file;
    Step step;
    Range range;
  };
  struct FileState {
    Phase phase = Phase::waiting;
    std::string handle;
    // The size the STAT told, while the reads follow it; none when the
    // server did not tell or the file turned out longer.
    std::optional<std::uint64_t> size;
    std::uint64_t next_offset = 0;                 // where the next new READ starts
    std::optional<std::uint64_t> end;              // the least offset a READ found the end at
    std::uint64_t delivered = 0;                   // handed to the sink, in order
    std::map<std::uint64_t, std::string> arrived;  // ahead of `delivered`
    std::deque<Range> refills;                     // the rest of short answers, asked for first
    std::size_t reads = 0;                         // READs in flight
  };

  void ask(std::uint8_t type, const SftpPacket& body, std::size_t file, Step step,
           Range range = Range{0, 0});
  // Requests in flight and answers held back: what the limit counts.
  [[nodiscard]] std::size_t load() const noexcept { return in_flight_.size() + held_; }
  void start(std::size_t file);
  // READs while there is room, and the CLOSE once the end is in.
  void send_reads(std::size_t file);
  // The next range to ask for, if any.
  [[nodiscard]] std::optional<Range> next_range(FileState& state) const;
  void take(SftpClient::Reply& reply, const Request& request);
  void took_data(std::size_t file, SftpClient::Reply& reply, const Range& range);
  void finish(std::size_t file);
  void fail(std::size_t file, std::exception_ptr error);

  SftpClient& client_;
  const std::vector<std::string>& paths_;
  std::vector<SftpClient::ReadOutcome>& outcomes_;
  const SftpClient::FileSink& sink_;
  std::vector<FileState> states_;
  std::map<std::uint32_t, Request> in_flight_;
  std::size_t next_ = 0;    // the first file not yet started
  std::size_t first_ = 0;   // no file before it is still active
  std::size_t active_ = 0;  // files started and not yet finished
  std::size_t held_ = 0;    // answers held back for order, over all files
};

}  // namespace tavrin
