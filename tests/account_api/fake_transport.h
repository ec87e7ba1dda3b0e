// A transport that answers from a table and remembers what it was asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"

namespace tessaline::testing {

struct fakeTransport {
  struct state {
    std::vector<httpTransportRequest> requests;
    std::vector<std::string> pins;
    httpTransportResponse answer;
    base::Error failure;
  };
  std::shared_ptr<state> s = std::make_shared<state>();

  static fakeTransport answering(int status, std::string body = {}, httpHeaders headers = {}) {
    fakeTransport t;
    t.s->answer.status = status;
    t.s->answer.body = std::move(body);
    t.s->answer.headers = std::move(headers);
    return t;
  }
  static fakeTransport failing(base::Error err) {
    fakeTransport t;
    t.s->failure = std::move(err);
    return t;
  }

  httpTransport fn() const {
    auto st = s;
    return [st](const std::string& pin,
                const httpTransportRequest& req) -> base::Result<httpTransportResponse> {
      st->requests.push_back(req);
      st->pins.push_back(pin);
      if (st->failure) return st->failure;
      httpTransportResponse r = st->answer;
      // A real transport stops reading at the limit.
      if (r.body.size() > req.maxBody) r.body.resize(req.maxBody);
      return r;
    };
  }
  const httpTransportRequest& last() const { return s->requests.back(); }
};

}  // namespace tessaline::testing
