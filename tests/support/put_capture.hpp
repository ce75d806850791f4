#pragma once
// A PUT route of a test server that keeps what each request brought (the install report, the
// client report, ...) and answers with the status and body the test sets.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace morva::test {

class PutCapture {
 public:
  struct Received {
    std::string method;
    std::string contentType;
    std::string body;
  };

  // Adds the route PUT `path` to `routes`; until answer() is called, it answers 200 with `body`.
  PutCapture(httplib::Server& routes, const std::string& path, std::string body = "",
             std::string contentType = "application/json")
      : state_(std::make_shared<State>()) {
    answer(200, std::move(body), std::move(contentType));
    // The route shares the state, so a request that comes late finds it still there.
    routes.Put(path, [state = state_](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(state->mutex);
      state->received.push_back({request.method, request.get_header_value("Content-Type"), request.body});
      response.status = state->status;
      response.set_content(state->body, state->contentType);
    });
  }

  // The answer to the requests from now on.
  void answer(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
    state_->body = std::move(body);
    state_->contentType = std::move(contentType);
  }

  // Every request so far, in order of arrival.
  std::vector<Received> received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
  }

  // The latest request, or an empty one when none came.
  Received last() const {
    std::lock_guard lock(state_->mutex);
    return state_->received.empty() ? Received{} : state_->received.back();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Received> received;
    int status = 200;
    std::string body;
    std::string contentType;
  };
  std::shared_ptr<State> state_;
};

}  // namespace morva::test
