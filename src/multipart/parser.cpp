#include "multipart/parser.h"

#include <deque>

#include "sync/local_waker.h"

namespace vex::multipart {

struct Part::Shared {
  http::BodyPtr body;
  std::optional<Parser> parser;
  std::deque<Parser::Event> events;
  std::vector<Parser::Event> scratch;
  std::optional<MultipartError> pending_error;  // to be reported once
  bool over = false;           // end of body or failure reported: nothing more
  std::uint64_t current = 0;   // the part being read (parts count from 1)
  bool current_open = false;   // held by a Part that has not reached its end
  sync::LocalWaker part_closed;

  // What follows the closing boundary (an epilogue, usually one CRLF) carries nothing: it is
  // read and thrown away, so a well-formed body is read to its end here and the request
  // leaves nothing for the connection's drain. The form is whole only once the body is: a
  // body that ends short of its framing (its client stopped sending, or closed early) fails
  // the form as a broken body anywhere else does, so that nothing of it is kept.
  boost::asio::awaitable<void> read_epilogue() {
    while (body) {
      std::optional<Result<Bytes, http::PayloadError>> item = co_await body->next();
      if (item && !item->has_value()) {
        over = true;
        pending_error = MultipartError(item->error().message(), true);
      }
      if (!item || !item->has_value()) body.reset();
    }
  }

  // The next event, reading the body as needed; none once everything has ended.
  boost::asio::awaitable<std::optional<Parser::Event>> pull() {
    while (events.empty()) {
      if (over || !parser || parser->finished()) co_return std::nullopt;
      std::optional<Result<Bytes, http::PayloadError>> item;
      if (body) item = co_await body->next();
      scratch.clear();
      if (!item) {
        body.reset();
        parser->finish(scratch);
      } else if (!item->has_value()) {
        body.reset();
        over = true;
        pending_error = MultipartError(item->error().message(), true);
        co_return std::nullopt;
      } else {
        parser->feed(item->value(), scratch);
      }
      for (auto& e : scratch) events.push_back(std::move(e));
    }
    Parser::Event e = std::move(events.front());
    events.pop_front();
    if (e.kind == Parser::Event::Kind::Done) {
      co_await read_epilogue();
      if (pending_error) co_return std::nullopt;
    }
    if (e.kind == Parser::Event::Kind::Failed) {
      over = true;
      pending_error = MultipartError(std::move(e.error));
      co_return std::nullopt;
    }
    co_return e;
  }
};

Part::~Part() {
  if (shared_ && shared_->current == index_ && shared_->current_open) {
    shared_->current_open = false;  // the rest of the part is skipped by the next next_part()
    shared_->part_closed.wake();
  }
}

boost::asio::awaitable<std::optional<Result<Bytes, MultipartError>>> Part::next() {
  using Item = Result<Bytes, MultipartError>;
  auto sh = shared_;
  if (ended_ || sh->current != index_) co_return std::nullopt;
  std::optional<Parser::Event> e = co_await sh->pull();
  if (e && e->kind == Parser::Event::Kind::Data) co_return std::optional<Item>(Item(std::move(e->data)));
  ended_ = true;
  sh->current_open = false;
  sh->part_closed.wake();
  if (!e && sh->pending_error) {
    // The failure is this part's last item; the part stream then has nothing more.
    co_return std::optional<Item>(Item(Err(MultipartError(*sh->pending_error))));
  }
  if (e && e->kind != Parser::Event::Kind::PartEnd) sh->events.push_front(std::move(*e));
  co_return std::nullopt;
}

PartStream::PartStream(http::BodyPtr body, std::string boundary)
    : shared_(std::make_shared<Part::Shared>()) {
  shared_->body = std::move(body);
  shared_->parser.emplace(std::move(boundary));
}

PartStream::PartStream(MultipartError error) : shared_(std::make_shared<Part::Shared>()) {
  shared_->over = true;
  shared_->pending_error = std::move(error);
}

PartStream::~PartStream() = default;
PartStream::PartStream(PartStream&&) noexcept = default;

boost::asio::awaitable<std::optional<Result<PartPtr, MultipartError>>> PartStream::next_part() {
  using Item = Result<PartPtr, MultipartError>;
  auto sh = shared_;
  while (sh->current_open) co_await sh->part_closed.wait();
  for (;;) {
    std::optional<Parser::Event> e = co_await sh->pull();
    if (!e) {
      if (sh->pending_error) {
        MultipartError err = std::move(*sh->pending_error);
        sh->pending_error.reset();
        co_return std::optional<Item>(Item(Err(std::move(err))));
      }
      co_return std::nullopt;
    }
    if (e->kind == Parser::Event::Kind::PartBegin) {
      ++sh->current;
      sh->current_open = true;
      co_return std::optional<Item>(Item(PartPtr(new Part(sh, sh->current, std::move(e->headers)))));
    }
    if (e->kind == Parser::Event::Kind::Done) {
      sh->over = true;
      co_return std::nullopt;
    }
    // Data and ends of a part that was dropped unread.
  }
}

}  // namespace vex::multipart
