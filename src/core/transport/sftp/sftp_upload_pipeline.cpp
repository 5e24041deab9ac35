/*
 * Uploads a group of files over one SFTP session by keeping requests of several jobs in flight and
 * handing each answer back to the job that asked. The loop in run starts jobs, sends the writes
 * that fit and waits for one answer, which take turns into that job's next request. A job goes
 * from OPEN through its WRITEs to CLOSE and STAT, then the caller's check, and where wanted a mode
 * change and a rename. A refusal from the server ends just the job concerned, while a broken
 * session ends run. Jobs share the request and byte limits, the count of open uploads and one read
 * buffer.
 */
#include "core/transport/sftp/sftp_upload_pipeline.h"

#include <string_view>
#include <utility>

#include "core/base/errors.h"
#include "core/transport/sftp/sftp_packet.h"

namespace tavrin {

// Jobs, outcomes and both callbacks are held by reference, so they must outlive the pipeline. One
// index addresses a job in jobs_, states_ and outcomes_ alike, so none of them may change size
// during run.
SftpUploadPipeline::SftpUploadPipeline(SftpClient& client,
                                       const std::vector<SftpClient::UploadJob>& jobs,
                                       std::vector<SftpClient::UploadOutcome>& outcomes,
                                       const SftpClient::UploadCheck& check,
                                       const SftpClient::UploadSent& on_sent)
    : client_(client),
      jobs_(jobs),
      outcomes_(outcomes),
      check_(check),
      on_sent_(on_sent),
      states_(jobs.size()),
      chunk_(SftpClient::WRITE_CHUNK, '\0') {
  outcomes_.assign(jobs_.size(), SftpClient::UploadOutcome{});
}

void SftpUploadPipeline::run() {
  try {
    for (;;) {
      while (next_ < jobs_.size() && active_ < SftpClient::MAX_OPEN_UPLOADS &&
             in_flight_.size() < SftpClient::MAX_OUTSTANDING_WRITES) {
        start(next_++);
      }
      // Any answer can free room for any job, so all started jobs are looked at again each round.
      // Lower indexes come first and take the room before later ones.
      for (std::size_t job = 0; job < next_; ++job) {
        const Phase phase = states_[job].phase;
        if (phase == Phase::writing || phase == Phase::confirming) {
          send_writes(job);
        }
      }
      // A started job that has not ended has either a request in flight or something to send just
      // above. Nothing in flight therefore means that every job has been started and has ended.
      if (in_flight_.empty()) {
        break;
      }
      auto [reply, request] = client_.next_of(in_flight_);
      take(reply, request);
    }
  } catch (...) {
    // The client lives on after this pipeline, so it is told of every id nobody will wait for any
    // more.
    for (const auto& [id, request] : in_flight_) {
      client_.abandon(id);
    }
    throw;
  }
}

void SftpUploadPipeline::ask(std::uint8_t type, const SftpPacket& body, std::size_t job, Step step,
                             std::size_t bytes) {
  in_flight_.emplace(client_.send(type, body), Request{job, step, bytes});
  // Counted only for WRITEs, as other steps pass 0; take subtracts the same number again from the
  // stored Request.
  bytes_in_flight_ += bytes;
}

void SftpUploadPipeline::start(std::size_t job) {
  JobState& state = states_[job];
  // Opened before the server file, so that an unreadable local file never
  // truncates a server file.
  try {
    state.source.emplace(jobs_[job].local);
  } catch (const Error&) {
    // The job is still waiting here, so it never took a place in active_ and nothing is sent to
    // the server for it.
    fail(job, std::current_exception());
    return;
  }
  SftpPacket open;
  open.str(jobs_[job].path).u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC);
  // Only the nine permission bits are sent: 0100644 becomes 0644, and 04755 becomes 0755.
  if (const auto& mode = jobs_[job].mode) {
    // Created private when it is to be private, not opened to others for
    // the time of writing.
    open.u32(ATTR_PERMISSIONS).u32(*mode & 0777U);
  } else {
    open.no_attrs();
  }
  ask(FXP_OPEN, open, job, Step::open);
  state.phase = Phase::opening;
  ++active_;
}

void SftpUploadPipeline::send_writes(std::size_t job) {
  JobState& state = states_[job];
  SftpClient::UploadOutcome& outcome = outcomes_[job];
  // The byte limit is tested before reading, so the last chunk may overshoot it by less than one
  // chunk. A job stopped by either limit stays in writing and goes on in a later round.
  while (state.phase == Phase::writing && in_flight_.size() < SftpClient::MAX_OUTSTANDING_WRITES &&
         bytes_in_flight_ < SftpClient::MAX_WRITE_BYTES_IN_FLIGHT) {
    std::size_t got = 0;
    try {
      got = state.source->read(chunk_.data(), chunk_.size());
    } catch (const Error&) {
      fail(job, std::current_exception());
      return;
    }
    if (got == 0) {
      state.phase = Phase::confirming;
    } else {
      // The bytes sent so far are the file offset of this chunk: after a first chunk of 1000
      // bytes, one of 200 goes to offset 1000 and raises sent to 1200. Progress thus counts bytes
      // sent, not bytes confirmed.
      ask(FXP_WRITE,
          SftpPacket()
              .str(state.handle)
              .u64(outcome.sent)
              .str(std::string_view(chunk_.data(), got)),
          job, Step::write, got);
      ++state.writes;
      outcome.sent += got;
      if (on_sent_) {
        on_sent_(job, outcome.sent);
      }
    }
  }
  // An empty local file gets here at once: its first read returns 0 and no write is due, so the
  // file truncated by OPEN is simply closed.
  if (state.phase == Phase::confirming && state.writes == 0) {
    send_close(job);
  }
}

void SftpUploadPipeline::send_close(std::size_t job) {
  JobState& state = states_[job];
  // Every write is confirmed, so the size stands whichever of the two the
  // server answers first.
  ask(FXP_CLOSE, SftpPacket().str(state.handle), job, Step::close);
  ask(FXP_STAT, SftpPacket().str(jobs_[job].path), job, Step::stat);
  // Two answers are due for a file written in place, three with a rename; checked runs when the
  // last of them has brought this to 0.
  state.answers_due = 2;
  if (jobs_[job].rename_to) {
    ask(FXP_LSTAT, SftpPacket().str(*jobs_[job].rename_to), job, Step::replaced);
    ++state.answers_due;
  }
  state.phase = Phase::closing;
}

void SftpUploadPipeline::take(SftpClient::Reply& reply, const Request& request) {
  const std::size_t job = request.job;
  JobState& state = states_[job];
  const std::string& path = jobs_[job].path;
  if (request.step == Step::cleanup) {
    return;
  }
  // Settled before the phase is looked at, because a failed job also has to count its writes down
  // to 0 before its handle can be closed.
  if (request.step == Step::write) {
    --state.writes;
    bytes_in_flight_ -= request.bytes;
  }
  // The job has already failed, so late answers, such as the STAT after a refused CLOSE, no longer
  // change its outcome. A write's answer may be the last one that clean_up was waiting for.
  if (state.phase == Phase::draining || state.phase == Phase::finished) {
    if (request.step == Step::write) {
      clean_up(job, state.phase);
    }
    return;
  }
  try {
    switch (request.step) {
      case Step::open:
        opened(job, reply);
        break;
      case Step::write:
        client_.expect_status_ok(reply, "Schreiben", path);
        break;
      case Step::close:
        client_.expect_status_ok(reply, "Schließen", path);
        --state.answers_due;
        break;
      case Step::stat:
        client_.throw_unless(reply, FXP_ATTRS, "Prüfen", path);
        outcomes_[job].written = reply.attrs();
        --state.answers_due;
        break;
      case Step::replaced:
        // No such file: a new one; any other refusal leaves the mode as the
        // server makes it.
        if (reply.type == FXP_ATTRS) {
          state.replaced = reply.attrs();
        }
        --state.answers_due;
        break;
      case Step::chmod:
        client_.expect_status_ok(reply, "Rechte setzen", path);
        if (jobs_[job].rename_to) {
          rename_into_place(job);
        } else {
          finish(job);
        }
        break;
      case Step::rename:
        renamed(job, reply);
        break;
      case Step::cleanup:
        break;
    }
  } catch (const SftpStatusError&) {
    // Only a status refused by the server belongs to the job; other exceptions pass through to
    // run, which gives up the whole group.
    fail(job, std::current_exception());
    return;
  }
  // The step is tested as well, since answers_due is also 0 while the mode is set or the rename
  // runs, and checked must not run a second time.
  if ((request.step == Step::close || request.step == Step::stat ||
       request.step == Step::replaced) &&
      state.answers_due == 0) {
    checked(job);
  }
}

void SftpUploadPipeline::opened(std::size_t job, SftpClient::Reply& reply) {
  JobState& state = states_[job];
  client_.throw_unless(reply, FXP_HANDLE, "Schreiben", jobs_[job].path);
  state.handle = reply.str();
  state.phase = Phase::writing;
}

void SftpUploadPipeline::checked(std::size_t job) {
  SftpClient::UploadOutcome& outcome = outcomes_[job];
  try {
    // The local file is still open at this point, because finish is what releases it; the check
    // can therefore use the very source that was sent.
    check_(job, *states_[job].source, outcome.written);
  } catch (const Error&) {
    fail(job, std::current_exception());
    return;
  }
  const auto& target = jobs_[job].rename_to;
  // The mode asked for, or the one of the file replaced (a private
  // configuration stays private, a script stays executable); written in
  // place, only the mode asked for: the file kept its own otherwise.
  const auto permissions =
      target || jobs_[job].mode
          ? wanted_permissions(outcome.written, states_[job].replaced, jobs_[job].mode)
          : std::nullopt;
  if (permissions) {
    ask(FXP_SETSTAT, SftpPacket().str(jobs_[job].path).u32(ATTR_PERMISSIONS).u32(*permissions), job,
        Step::chmod);
    states_[job].phase = Phase::setting_mode;
  } else if (!target) {
    finish(job);
  } else {
    rename_into_place(job);
  }
}

void SftpUploadPipeline::rename_into_place(std::size_t job) {
  ask(FXP_EXTENDED, SftpPacket().str(POSIX_RENAME).str(jobs_[job].path).str(*jobs_[job].rename_to),
      job, Step::rename);
  states_[job].phase = Phase::renaming;
}

void SftpUploadPipeline::renamed(std::size_t job, SftpClient::Reply& reply) {
  SftpClient::UploadOutcome& outcome = outcomes_[job];
  // A refused rename ends the job with its checked copy still there, for
  // the caller's fallbacks.
  try {
    client_.expect_status_ok(reply, "Umbenennen", jobs_[job].path + " -> " + *jobs_[job].rename_to);
  } catch (const SftpStatusError&) {
    // Ends through finish and not fail, as fail would send a REMOVE for the copy.
    outcome.rename_refused = true;
    outcome.error = std::current_exception();
  }
  finish(job);
}

void SftpUploadPipeline::finish(std::size_t job) {
  JobState& state = states_[job];
  // Set for failed jobs too, so done alone does not mean success; the error tells the two apart.
  outcomes_[job].done = true;
  state.source.reset();
  // From its OPEN on, a job holds one of the MAX_OPEN_UPLOADS places.
  if (state.phase != Phase::waiting && state.phase != Phase::draining &&
      state.phase != Phase::finished) {
    --active_;
  }
  state.phase = Phase::finished;
}

void SftpUploadPipeline::fail(std::size_t job, std::exception_ptr error) {
  if (!outcomes_[job].error) {
    outcomes_[job].error = std::move(error);
  }
  // Remembered first, because finish overwrites the phase that clean_up needs to know what exists
  // on the server.
  const Phase was = states_[job].phase;
  finish(job);
  clean_up(job, was);
}

void SftpUploadPipeline::clean_up(std::size_t job, Phase was) {
  JobState& state = states_[job];
  // A failed job closes its handle once its writes are answered, and a
  // temporary copy goes with it; the answers count for nothing.
  if (was == Phase::writing || was == Phase::confirming || was == Phase::draining) {
    // A job failing with 3 writes due drains over three answers; the last one calls back in here
    // with 0 left and sends CLOSE, then REMOVE.
    if (state.writes > 0) {
      state.phase = Phase::draining;
      return;
    }
    ask(FXP_CLOSE, SftpPacket().str(state.handle), job, Step::cleanup);
  }
  // A refused OPEN left no file behind, and a job without rename_to wrote under its final name, so
  // in both cases nothing is removed.
  const bool created = was != Phase::waiting && was != Phase::opening && was != Phase::finished;
  if (jobs_[job].rename_to && created) {
    ask(FXP_REMOVE, SftpPacket().str(jobs_[job].path), job, Step::cleanup);
  }
  state.phase = Phase::finished;
}

}  // namespace tavrin
