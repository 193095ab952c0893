// Honest beacons beside a flood of junk datagrams, against the app's nearby
// listener on UDP port 42424.
//   bench_app_nearby_flood [seconds] [flood threads]   (defaults 8 and 4)
// The listener runs on this process's main thread as in the app (a Qt event
// loop). An honest device on 10.213.0.5 beacons every 20 ms, each beacon
// naming itself "Honest <n>"; the flood threads send datagrams that are no
// beacon as fast as the machine lets them (sendmmsg, 64 at a time), from
// 10.213.0.6. Four rounds: no flood, a flood of random bytes, a flood of
// JSON objects that are no beacon, and one of JSON objects that are no
// beacon but hold the literal true (a marker that is false, another member
// that is true), which only a parse tells from a beacon. Each prints the flood's rate, the share
// of honest beacons that reached the list (each seen as a change of the
// entry's name), the datagrams the kernel dropped for a full receive buffer
// and the longest the loop went without running a 5 ms timer.
// KAVRI_BENCH_CPUS=L:F pins the listener and the flood to the CPU lists L
// and F (for example 0:1-7).
// Adds addresses to the namespace's LAN interface: run it inside the private
// namespace, as root: scripts/netns.sh build/bench/bench_app_nearby_flood
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/net/nearby_service.h"

using namespace kavri::app_net;
using namespace std::chrono_literals;

namespace {

class Host : public NearbyHost {
 public:
  std::optional<QString> lanAddress() const override { return QStringLiteral("10.213.0.1"); }
  std::optional<QString> localNodeId() const override { return QStringLiteral("node-bench"); }
  bool hasFolders() const override { return false; }
  QString firstFolderName() const override { return {}; }
  void firstFolderTicket(std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
  void showSnack(const QString&, SnackKind) override {}
};

// The CPU list "0,2-3" as a set.
cpu_set_t cpus_of(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int from = std::stoi(part.substr(0, dash));
    const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
  }
  return set;
}

void pin(const std::string& list) {
  if (list.empty()) return;
  const cpu_set_t set = cpus_of(list);
  ::sched_setaffinity(0, sizeof set, &set);
}

int udp_from(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

sockaddr_in listener_address() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(42424);
  ::inet_pton(AF_INET, "10.213.0.1", &to.sin_addr);
  return to;
}

// The datagrams of one kind of junk: random bytes, JSON objects that
// carry no beacon marker, or ones whose marker is false beside a member
// that is true.
std::vector<std::string> junk_of(const std::string& kind) {
  std::vector<std::string> out;
  std::uint32_t x = 2463534242u;
  for (int i = 0; i < 64; ++i) {
    std::string d;
    if (kind == "bytes") {
      d.resize(64 + static_cast<std::size_t>(i) * 3);
      for (char& c : d) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
    } else if (kind == "true") {
      d = R"({"kavri_beacon":false,"device_name":"Junk )" + std::to_string(i) + R"(","node_id":"junk-)" +
          std::to_string(i) + R"(","quic_port":45455,"flag":true,"padding":")" + std::string(100, 'x') + R"("})";
    } else {
      d = R"({"device_name":"Junk )" + std::to_string(i) + R"(","device_type":"pc","node_id":"junk-)" +
          std::to_string(i) + R"(","quic_port":45455,"padding":")" + std::string(100, 'x') + R"("})";
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Sends `junk` from 10.213.0.6 until `stop`; counts what the kernel took.
void flood(const std::vector<std::string>& junk, const std::atomic<bool>& stop, std::atomic<long>& sent) {
  const int fd = udp_from("10.213.0.6");
  sockaddr_in to = listener_address();
  std::vector<iovec> iov(junk.size());
  std::vector<mmsghdr> msgs(junk.size());
  for (std::size_t i = 0; i < junk.size(); ++i) {
    iov[i] = {const_cast<char*>(junk[i].data()), junk[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  long mine = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
    if (n > 0) mine += n;
  }
  sent += mine;
  ::close(fd);
}

// UDP datagrams the kernel dropped for a full receive buffer, so far.
long receive_buffer_errors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string line, names;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::stringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stol(value);
  }
  return -1;
}

struct Round {
  int honest_sent = 0;
  int honest_handled = 0;
  double flood_rate = 0;
  long kernel_drops = 0;
  qint64 longest_gap_ms = 0;
  double listener_cpu = 0;  // the listener thread's CPU seconds per second
};

// CPU seconds of the calling thread so far.
double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Round run_round(NearbyService& service, const std::string& kind, int seconds, int threads,
                const std::string& flood_cpus) {
  Round r;
  std::set<int> handled;
  NearbyPeerModel* model = service.peers();
  auto note = [&] {
    for (const NearbyPeer& p : model->peers())
      if (p.address == QLatin1String("10.213.0.5") && p.displayName.startsWith(QLatin1String("Honest ")))
        handled.insert(p.displayName.mid(7).toInt());
  };
  const auto c1 = QObject::connect(model, &NearbyPeerModel::dataChanged, note);
  const auto c2 = QObject::connect(model, &NearbyPeerModel::rowsInserted, note);

  // The loop's responsiveness: a 5 ms timer, and the longest gap between
  // two of its runs.
  QElapsedTimer since;
  since.start();
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    r.longest_gap_ms = std::max(r.longest_gap_ms, since.restart());
  });

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> flooders;
  const std::vector<std::string> junk = kind == "none" ? std::vector<std::string>{} : junk_of(kind);
  if (!junk.empty())
    for (int t = 0; t < threads; ++t)
      flooders.emplace_back([&] {
        pin(flood_cpus);
        flood(junk, stop, sent);
      });
  // Let the flood reach its pace before the honest device starts.
  QEventLoop settle;
  QTimer::singleShot(300ms, &settle, &QEventLoop::quit);
  settle.exec();

  const long drops_before = receive_buffer_errors();
  const double cpu_before = thread_cpu_seconds();
  const auto flood_start = std::chrono::steady_clock::now();
  const long sent_before = sent.load();
  std::atomic<bool> honest_done{false};
  std::atomic<int> honest_sent{0};
  std::thread honest([&] {
    const int fd = udp_from("10.213.0.5");
    const sockaddr_in to = listener_address();
    const int total = seconds * 50;
    for (int n = 1; n <= total; ++n) {
      const std::string b = R"({"kavri_beacon":true,"device_name":"Honest )" + std::to_string(n) +
                            R"(","device_type":"pc","node_id":"honest","quic_port":45455})";
      ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++honest_sent;
      std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
    honest_done = true;
  });
  tick.start(5);
  since.restart();
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (honest_done) loop.quit();
  });
  poll.start(50);
  loop.exec();
  honest.join();
  // The last beacons are handled before the flood stops.
  QTimer::singleShot(200ms, &loop, &QEventLoop::quit);
  loop.exec();
  tick.stop();
  const double cpu_used = thread_cpu_seconds() - cpu_before;
  stop = true;
  for (auto& t : flooders) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  r.listener_cpu = cpu_used / elapsed;
  // Whatever is still queued is read before the next round.
  QTimer::singleShot(500ms, &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(c1);
  QObject::disconnect(c2);
  r.honest_sent = honest_sent;
  r.honest_handled = static_cast<int>(handled.size());
  r.flood_rate = static_cast<double>(sent.load() - sent_before) / elapsed;
  r.kernel_drops = receive_buffer_errors() - drops_before;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  std::string listener_cpus, flood_cpus;
  if (const char* c = std::getenv("KAVRI_BENCH_CPUS")) {
    const std::string s = c;
    const auto colon = s.find(':');
    listener_cpus = s.substr(0, colon);
    if (colon != std::string::npos) flood_cpus = s.substr(colon + 1);
  }
  if (std::getenv("KAVRI_NETNS") == nullptr) {
    std::fprintf(stderr, "run inside the private namespace: scripts/netns.sh %s\n", argv[0]);
    return 2;
  }
  for (const char* a : {"10.213.0.5/24", "10.213.0.6/24"})
    if (std::system((std::string("ip addr replace ") + a + " dev kv0").c_str()) != 0) return 1;
  pin(listener_cpus);
  QCoreApplication app(argc, argv);
  Host host;
  NearbyOptions options;
  // No scans: only the listener is measured.
  options.scan_interval = 3600s;
  options.first_scan_delay = 3600s;
  NearbyService service(host, options);
  service.start();
  if (!service.listening()) {
    std::fprintf(stderr, "port 42424 could not be bound\n");
    return 1;
  }
  std::printf("%-6s %8s %14s %16s %14s %12s %13s\n", "junk", "threads", "junk/s", "honest handled", "kernel drops",
              "longest gap", "listener CPU");
  for (const std::string kind : {"none", "bytes", "json", "true"}) {
    const Round r = run_round(service, kind, seconds, threads, flood_cpus);
    std::printf("%-6s %8d %14.0f %9d of %-4d %14ld %9lld ms %12.0f%%\n", kind.c_str(), kind == "none" ? 0 : threads,
                r.flood_rate, r.honest_handled, r.honest_sent, r.kernel_drops,
                static_cast<long long>(r.longest_gap_ms), r.listener_cpu * 100);
    std::fflush(stdout);
  }
  return 0;
}
