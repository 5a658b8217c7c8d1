#pragma once
// The service that keeps both backend channels open: the status channel
// (a status message every 20 seconds) and the command channel (orders run one
// at a time on a worker thread), on one event loop of their own.

#include <memory>

#include "ostrel/service.h"
#include "ostrel/websocket/context.h"

namespace ostrel {

class NotifyService : public AsyncService {
 public:
  explicit NotifyService(std::shared_ptr<NotifyContext> ctx);
  ~NotifyService() override;

  const std::shared_ptr<NotifyContext> ctx;

 protected:
  void main(AsyncTask& task) override;
};

// The two loops, each started on the task's event loop; they run until the
// task is cancelled.
void status_loop(AsyncTask& task, std::shared_ptr<NotifyContext> ctx);
void command_loop(AsyncTask& task, std::shared_ptr<NotifyContext> ctx);

}  // namespace ostrel
