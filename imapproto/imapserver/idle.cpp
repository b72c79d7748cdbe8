// IDLE: the backend's Idle runs on a thread of its own while this thread waits for DONE.
#include <future>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::StatusResponseType;

namespace {

Error expectedDone() {
  return imapproto::NewIMAPError(StatusResponseType::kBAD, imapproto::kResponseCodeClientBug,
                                 "Syntax error: expected DONE to end IDLE command");
}

}  // namespace

Error Conn::handleIdle(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  if (Error e = admit(cmd)) return e;
  // Updates pushed while idling go out at once; the continuation request sends what the
  // command wrote before it.
  holdOutput(false);
  if (Error e = writeContReq("idling")) return e;

  std::stop_source stop;
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> done = result->get_future();
  auto t = Thread::Start([this, token = stop.get_token(), result] {
    Error r;
    try {
      UpdateWriter w(this, true);
      r = session_->Idle(w, token);
    } catch (...) {
      log(fmt::format("panic idling: {}\n{}", describeFault(), stackTrace()));
      r = Error::New("imapserver: panic idling");
    }
    result->set_value(r);
  });
  if (!t) return t.error();

  setReadTimeout(idle_timeout_);
  // Through the command's decoder: a literal announced at the end of the line is skipped with
  // the command.
  auto line = cmd.dec.ResponseLine();
  stop.request_stop();
  if (!line) {
    // The IDLE lasted as long as allowed, or the server is stopping: the connection ends
    // with an untagged BYE and no completion.
    const bool timed_out = timedOut(line.error());
    if (timed_out || serverClosing()) {
      t->Join();
      sayBye(timed_out ? kIdleBye : kShutdownBye);
      return Error::Make<net::ClosedError>();
    }
    if (line.error().Is(imapwire::ErrEOF())) {
      // Nothing more will come; the poll and completion that follow are the last calls.
      t->Join();
      return Error();
    }
    // Not waited for here; joined before the session's next call.
    idle_thread_ = std::move(*t);
    if (line.error().Is(imapwire::ErrBufferFull())) return expectedDone();
    return line.error();
  }
  if (*line != "DONE") {
    idle_thread_ = std::move(*t);
    return expectedDone();
  }
  t->Join();
  return done.get();
}

}  // namespace tavro::imapserver
