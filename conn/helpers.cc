#include "conn/helpers.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "conn/salsa20_conn.h"
#include "lib/base/connfd.h"
#include "lib/base/task.h"

namespace quillora::conn {

using base::Result;

Result<size_t> FragConn::Write(std::string_view data) {
  if (frag_) return conn_->Write(data);
  frag_ = true;
  if (data.size() <= kFirstPiece) {
    auto n = conn_->Write(data);
    clock_.Sleep(kPause);
    return n;
  }
  auto n = conn_->Write(data.substr(0, kFirstPiece));
  if (!n) return n;
  clock_.Sleep(kPause);
  auto m = conn_->Write(data.substr(kFirstPiece));
  if (!m) return m;
  return *n + *m;
}

base::ConnPtr NewFragConn(base::ConnPtr conn, base::Clock& clock) {
  return std::make_shared<FragConn>(std::move(conn), clock);
}

Result<size_t> TimeoutConn::Read(std::span<char> buf) {
  if (auto s = conn_->SetReadDeadline(clock_.Now() + timeout_); !s) return base::Fail(s.error());
  return conn_->Read(buf);
}

base::ConnPtr NewTimeoutConn(base::ConnPtr conn, base::Duration timeout, base::Clock& clock) {
  return std::make_shared<TimeoutConn>(std::move(conn), timeout, clock);
}

void ProxyTail::Wait() {
  if (a_to_b_.joinable()) a_to_b_.join();
  if (b_to_a_.joinable()) b_to_a_.join();
}

namespace {

// Two sockets of this host: the kernel moves the bytes, which never come
// up to this process.
void CopyConns(base::Conn& dst, base::Conn& src) {
  auto moved = base::SpliceConns(dst, src);
  if (!moved && moved.error().Is(base::ErrNotSupported())) (void)Copy(dst, src);
}

}  // namespace

ProxyTail Proxy2Streams(base::ConnPtr a, base::ConnPtr b) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    void Signal() {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    }
  };
  auto copy = [](base::Conn& dst, base::Conn& src) { CopyConns(dst, src); };
  auto done = std::make_shared<Done>();
  ProxyTail t;
  t.b_to_a_ = std::thread([a, b, done, copy] {
    copy(*a, *b);
    done->Signal();
  });
  t.a_to_b_ = std::thread([a, b, done, copy] {
    copy(*b, *a);
    done->Signal();
  });
  std::unique_lock lk(done->mu);
  done->cv.wait(lk, [&] { return done->done; });
  return t;
}

void ProxyBothWays(const base::ConnPtr& a, const base::ConnPtr& b) {
  std::once_flag once;
  auto end = [&] {
    std::call_once(once, [&] {
      (void)a->Close();
      (void)b->Close();
    });
  };
  // A parked thread takes the copy back: no thread is made per connection
  // once the pool holds a few, and the one direction on this task costs
  // no start at all.
  base::TaskGroup back;
  try {
    back.Go([&] {
      CopyConns(*a, *b);
      end();
    });
  } catch (const std::exception&) {
    end();
    return;
  }
  CopyConns(*b, *a);
  end();
  back.Wait();
}

}  // namespace quillora::conn
