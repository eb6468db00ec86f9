/*
 * Delays packets that netfilter queues to user space, by holding back the verdict and not the
 * packet: the kernel keeps the packet, and only its number comes here. One thread reads the
 * netlink socket, notes when each number is due and accepts the due ones in batches. SetDelay runs
 * on the caller's thread and sends its requests over the same socket, but the loop thread reads
 * the answers and hands them back by sequence number. So a request can only complete while the
 * loop runs. The destructor stops the loop through a pipe before it closes anything.
 */
#include "tests/netlab/delay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tests/netlab/process.h"

namespace quillora::tests::netlab {
namespace {

using DelayClock = std::chrono::steady_clock;

// The high byte names the netfilter subsystem, the low byte the message within it.
constexpr uint16_t kQueueMsg(uint8_t type) { return static_cast<uint16_t>(NFNL_SUBSYS_QUEUE << 8 | type); }

// One netfilter queue message being put together: header, nfgenmsg, then
// attributes, each padded to four bytes.
class QueueMessage {
 public:
  // The queue number goes out in network byte order, the netlink header in host order. The length
  // stays zero until Send, when all attributes are in.
  QueueMessage(uint8_t type, uint16_t queue, uint16_t flags, uint32_t seq) : buf_(NLMSG_HDRLEN + sizeof(nfgenmsg), 0) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = kQueueMsg(type);
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    h->nlmsg_seq = seq;
    auto* g = reinterpret_cast<nfgenmsg*>(buf_.data() + NLMSG_HDRLEN);
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(queue);
  }
  // The length field leaves out the padding, but the buffer grows by the padded size. Five bytes
  // of data give nla_len 9 and take up 12 bytes. The resize may move the buffer, so places in it
  // are kept as offsets.
  void Attr(uint16_t type, const void* data, size_t len) {
    nlattr a{};
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
    a.nla_type = type;
    const size_t at = buf_.size();
    buf_.resize(at + NLA_ALIGN(NLA_HDRLEN + len), 0);
    std::memcpy(buf_.data() + at, &a, sizeof a);
    std::memcpy(buf_.data() + at + NLA_HDRLEN, data, len);
  }
  // Sends the bytes of v as they lie in memory, so the caller converts numbers to network order
  // first.
  template <typename T>
  void Attr(uint16_t type, const T& v) {
    Attr(type, &v, sizeof v);
  }
  // On false, errno still tells the reason, and the caller puts it in its error.
  bool Send(int fd) {
    reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<uint32_t>(buf_.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t n = ::sendto(fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      if (n >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

 private:
  std::vector<char> buf_;
};

}  // namespace

Delayer::Delayer(NsThread& ns) {
  // A socket belongs to the network namespace of the thread that opens it, so it is opened on the
  // namespace's thread. After that any thread can use it.
  std::string err = ns.Run([&]() -> std::string {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0) return std::string("netfilter socket: ") + std::strerror(errno);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      return std::string("bind netfilter socket: ") + std::strerror(errno);
    }
    int size = 8 << 20, one = 1;
    // The forced variant may go beyond the system's limit but needs a privilege; the plain one is
    // the fallback.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // A lost packet message is no reason to stop: the next batch verdict
    // lets the packet go with the later ones.
    (void)::setsockopt(fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    return "";
  });
  if (err.empty() && ::pipe2(wake_, O_CLOEXEC) != 0) err = std::string("pipe: ") + std::strerror(errno);
  // The destructor does not run when a constructor throws, so the socket has to be closed here.
  if (!err.empty()) {
    if (fd_ >= 0) ::close(fd_);
    throw Error(err);
  }
  loop_ = std::thread([this] { Loop(); });
}

Delayer::~Delayer() {
  char c = 'x';
  while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
  }
  // The loop still uses the descriptors until it returns, so they are closed only after the join.
  loop_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// The delay is stored before the queue is bound, so the first packet already finds it. Later calls
// only change the number, and packets already held keep their due time.
void Delayer::SetDelay(uint16_t queue, std::chrono::microseconds d) {
  bool bind;
  {
    std::lock_guard lk(mu_);
    bind = !delays_.contains(queue);
    delays_[queue] = d;
  }
  // Must run without mu_: the loop takes that lock for each packet, and if it were blocked there
  // it could not read the answer Configure waits for.
  if (bind) Configure(queue, true);
}

void Delayer::Configure(uint16_t queue, bool bind) {
  auto ask = [&](QueueMessage& m, uint32_t seq, const std::string& what) {
    if (!m.Send(fd_)) throw Error("netfilter queue " + std::to_string(queue) + ": " + what + ": " + std::strerror(errno));
    std::unique_lock lk(ackMu_);
    // The answer may arrive before the wait begins. The predicate looks in the map, so it is not
    // missed.
    if (!ackCv_.wait_for(lk, std::chrono::seconds(10), [&] { return acks_.contains(seq); })) {
      throw Error("netfilter queue " + std::to_string(queue) + ": " + what + ": no answer");
    }
    const int e = acks_[seq];
    acks_.erase(seq);
    if (e != 0) throw Error("netfilter queue " + std::to_string(queue) + ": " + what + ": " + std::strerror(e));
  };
  // The parameters apply to a bound queue, so the bind has to be acknowledged first.
  if (bind) {
    const uint32_t seq = ++seq_;
    QueueMessage m(NFQNL_MSG_CONFIG, queue, NLM_F_ACK, seq);
    nfqnl_msg_config_cmd cmd{};
    cmd.command = NFQNL_CFG_CMD_BIND;
    m.Attr(NFQA_CFG_CMD, cmd);
    ask(m, seq, "bind");
  }
  const uint32_t seq = ++seq_;
  QueueMessage m(NFQNL_MSG_CONFIG, queue, NLM_F_ACK, seq);
  nfqnl_msg_config_params params{};
  params.copy_range = 0;
  params.copy_mode = NFQNL_COPY_META;  // the packet's number is all we need
  m.Attr(NFQA_CFG_PARAMS, &params, 5);  // the kernel's packed size
  const uint32_t maxlen = htonl(16384);
  m.Attr(NFQA_CFG_QUEUE_MAXLEN, maxlen);
  // Fail open lets packets pass undelayed once 16,384 are waiting, instead of dropping them. The
  // kernel changes only the flags named in the mask, hence the same value in both.
  const uint32_t flags = htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO);
  m.Attr(NFQA_CFG_FLAGS, flags);
  m.Attr(NFQA_CFG_MASK, flags);
  ask(m, seq, "parameters");
}

void Delayer::Loop() {
  // Due times and packet numbers in order of arrival. Only this thread touches them, so no lock is
  // needed.
  std::map<uint16_t, std::deque<std::pair<DelayClock::time_point, uint32_t>>> held;
  std::vector<char> buf(1 << 16);
  for (;;) {
    // Let go of what is due, each queue's up to its last due packet at once.
    const auto now = DelayClock::now();
    std::optional<DelayClock::time_point> next;
    for (auto& [queue, q] : held) {
      std::optional<uint32_t> last;
      // Stops at the first packet not yet due, which keeps the order when a delay is shortened. A
      // packet due at 50 ms holds back a later one due at 15 ms.
      while (!q.empty() && q.front().first <= now) {
        last = q.front().second;
        q.pop_front();
        passed_.fetch_add(1);
      }
      if (last) {
        // A batch verdict covers the waiting packets up to and including its number: if 7, 8 and 9
        // are due, one message with 9 lets all three go.
        QueueMessage m(NFQNL_MSG_VERDICT_BATCH, queue, 0, 0);
        nfqnl_msg_verdict_hdr v{};
        v.verdict = htonl(NF_ACCEPT);
        v.id = htonl(*last);
        m.Attr(NFQA_VERDICT_HDR, v);
        (void)m.Send(fd_);  // a failed verdict: the packet stays held and the queue fails open when full
      }
      if (!q.empty() && (!next || q.front().first < *next)) next = q.front().first;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    timespec ts{};
    timespec* timeout = nullptr;
    // With nothing held the timeout stays null, and the thread sleeps until a message or the stop
    // byte arrives.
    if (next) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - DelayClock::now());
      // The due time may have passed since the check above. A negative timeout would make ppoll
      // fail, and that would end the loop.
      const int64_t ns = std::max<int64_t>(wait.count(), 0);
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;  // drained (or a lost message, which the next verdict covers)
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // Verdicts are sent with sequence number 0 and nobody waits for them, so their errors
          // are not stored.
          if (h->nlmsg_seq != 0) {
            std::lock_guard lk(ackMu_);
            // The kernel reports a negative errno, and 0 for success, so a stored 0 is a plain
            // acknowledgement.
            acks_[h->nlmsg_seq] = -e->error;
            ackCv_.notify_all();
          }
          continue;
        }
        if (h->nlmsg_type != kQueueMsg(NFQNL_MSG_PACKET)) continue;
        const auto* g = static_cast<const nfgenmsg*>(NLMSG_DATA(h));
        const uint16_t queue = ntohs(g->res_id);
        const char* at = static_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg));
        int left = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
        std::optional<uint32_t> id;
        while (left >= static_cast<int>(NLA_HDRLEN)) {
          nlattr a;
          std::memcpy(&a, at, sizeof a);
          // A length below the header size would keep the walk from moving on, and one above what
          // is left would lead past the message.
          if (a.nla_len < NLA_HDRLEN || a.nla_len > left) break;
          // The upper bits of the type are flags and are masked off. The packet number is the
          // first field of this attribute, so four bytes of data are enough.
          if ((a.nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR && a.nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
            uint32_t raw;
            std::memcpy(&raw, at + NLA_HDRLEN, sizeof raw);
            id = ntohl(raw);
          }
          const int step = static_cast<int>(NLA_ALIGN(a.nla_len));
          at += step;
          left -= step;
        }
        if (!id) continue;
        std::chrono::microseconds d{0};
        {
          std::lock_guard lk(mu_);
          if (auto it = delays_.find(queue); it != delays_.end()) d = it->second;
        }
        // The delay counts from the moment the message is read here. A queue without an entry gets
        // 0 and is let go on the next round.
        held[queue].emplace_back(DelayClock::now() + d, *id);
      }
    }
  }
}

}  // namespace quillora::tests::netlab
