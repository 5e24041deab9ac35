#pragma once
#include "core/base/internal_only.h"

// How SftpClient::write_files moves a group of small files over one
// session. Every file (a job) goes through the phases below on its own; the
// pipeline sends what each job can send now, within the limits of requests
// and bytes in flight, and hands every answer to the job it belongs to.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/local/source_file.h"
#include "core/transport/sftp/sftp_client.h"

namespace tavrin {

class SftpPacket;

class SftpUploadPipeline {
 public:
  // `outcomes` is reset to one per job; each is filled in as its job ends.
  SftpUploadPipeline(SftpClient& client, const std::vector<SftpClient::UploadJob>& jobs,
                     std::vector<SftpClient::UploadOutcome>& outcomes,
                     const SftpClient::UploadCheck& check, const SftpClient::UploadSent& on_sent);
  SftpUploadPipeline(const SftpUploadPipeline&) = delete;
  SftpUploadPipeline& operator=(const SftpUploadPipeline&) = delete;

  // Until every job has ended and every answer is in. A broken session or
  // an interruption is thrown, with the jobs not yet done left so and the
  // answers still due abandoned.
  void run();

 private:
  // Where a job stands.
  enum class Phase : std::uint8_t {
    waiting,       // not started
    opening,       // OPEN sent
    writing,       // the server file is open; WRITEs go out while there is room
    confirming,    // the local file is read to its end; its last WRITEs are due
    closing,       // CLOSE, STAT and, before a rename, LSTAT of the final name sent
    setting_mode,  // SETSTAT sent
    renaming,      // posix-rename sent
    draining,      // failed with WRITEs due; its handle is closed once they are in
    finished,      // the outcome is final
  };
  // What a request in flight asks for its job.
  enum class Step : std::uint8_t { open, write, close, stat, replaced, chmod, rename, cleanup };
  struct Request {
    std::size_t job;
    Step step;
    std::size_t bytes = 0;  // of a WRITE
  };
  struct JobState {
    Phase phase = Phase::waiting;
    std::optional<SourceFile> source;  // from the start until the job ends
    std::string handle;
    std::size_t writes = 0;       // WRITE requests in flight
    std::size_t answers_due = 0;  // to the requests of closing
    // The file the copy is to replace, as the LSTAT found it.
    std::optional<SftpAttributes> replaced;
  };

  void ask(std::uint8_t type, const SftpPacket& body, std::size_t job, Step step,
           std::size_t bytes = 0);
  // Opens the local file and asks for the server file.
  void start(std::size_t job);
  // WRITEs while there is room, and the requests of closing once every
  // write is confirmed.
  void send_writes(std::size_t job);
  void send_close(std::size_t job);
  void take(SftpClient::Reply& reply, const Request& request);
  void opened(std::size_t job, SftpClient::Reply& reply);
  // Once the three answers of closing are in: the caller's check, then the
  // mode, then the rename.
  void checked(std::size_t job);
  void rename_into_place(std::size_t job);
  void renamed(std::size_t job, SftpClient::Reply& reply);
  void finish(std::size_t job);
  void fail(std::size_t job, std::exception_ptr error);
  // What a job that failed in phase `was` leaves on the server goes.
  void clean_up(std::size_t job, Phase was);

  SftpClient& client_;
  const std::vector<SftpClient::UploadJob>& jobs_;
  std::vector<SftpClient::UploadOutcome>& outcomes_;
  const SftpClient::UploadCheck& check_;
  const SftpClient::UploadSent& on_sent_;
  std::vector<JobState> states_;
  std::map<std::uint32_t, Request> in_flight_;
  std::size_t next_ = 0;    // the first job not yet started
  std::size_t active_ = 0;  // jobs started and not yet done
  std::size_t bytes_in_flight_ = 0;
  std::string chunk_;
};

}  // namespace tavrin
