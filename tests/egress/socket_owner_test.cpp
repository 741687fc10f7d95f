/*
 * Checks how a socket inode is traced to its owner in a fake /proc. The owner is the process whose
 * descriptor links to the inode, named by its command name escaped for logging. A container label
 * comes from its control-group file when its network namespace is not the host's. Each owner case
 * runs through the single and the batch look-up, which must agree.
 */
#include <gtest/gtest.h>

#include "egress/fake_proc.hpp"
#include "egress/socket_owner.hpp"

namespace quellis {
namespace {

using test::FakeProc;
using test::FakeProcess;

TEST(ContainerLabel, ControlGroupLayouts) {
  struct Case {
    std::string_view name, cgroup;
    std::optional<std::string> want;
  };
  // A /docker/ path gives docker: plus twelve characters of the id after the last marker, cut at
  // the next slash. Kubepods and containerd-service paths give k8s: when a runtime name precedes
  // the last part and container: when none does; a trailing slash with no runtime name gives
  // nothing. A crio-<id>.scope part gives crio:. Lines are tried in order with carriage returns
  // dropped, and the first that yields a label wins.
  const Case cases[] = {
      {"docker, cut to 12", "12:memory:/docker/0123456789abcdef0123\n", "docker:0123456789ab"},
      {"docker id before the next slash", "1:cpu:/docker/abc/sub\n", "docker:abc"},
      {"last docker marker", "1:cpu:/docker/aaa/docker/bbb\n", "docker:bbb"},
      {"kubepods without runtime part", "1:name=systemd:/kubepods/burstable/pod42/abcdef0123456789",
       "container:abcdef012345"},
      {"empty docker id falls to the kubepods rule", "3:cpu:/kubepods/pod7/docker/", "k8s:"},
      {"kubepods runtime part", "0::/kubepods/besteffort/pod1/crio/0123456789abcdefff", "k8s:0123456789ab"},
      {"containerd service", "0::/system.slice/containerd.service/containerd/feedfacecafebeef",
       "k8s:feedfacecafe"},
      {"runtime name as the last part", "0::/kubepods/pod1/containerd", "container:containerd"},
      {"kubepods ending in a slash", "0::/kubepods/pod1/", std::nullopt},
      {"crio scope", "0::/machine.slice/crio-0123456789abcdef.scope", "crio:0123456789ab"},
      {"crio without a dot", "0::/crio-abc", "crio:abc"},
      {"crio with an empty id", "0::/crio-.scope", std::nullopt},
      {"docker scope is not a docker path", "0::/system.slice/docker-0123.scope", std::nullopt},
      {"host", "0::/init.scope\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"first labelled line wins", "2:cpu:/user.slice\r\n1:mem:/crio-aaaa.scope\r\n0::/docker/bbbb\r\n",
       "crio:aaaa"},
      {"twelve characters, not bytes", "0::/docker/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "docker:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(container_label(c.cgroup), c.want);
  }
}

// These are two unequal namespace link texts: a process showing the host's is taken to be on the
// host and gets no container label.
constexpr std::string_view HOST_NS = "net:[4026531840]";
constexpr std::string_view OTHER_NS = "net:[4026532999]";
constexpr std::string_view DOCKER_CGROUP = "0::/docker/0123456789abcdef\n";

TEST(FindSocketOwner, ProcessAndContainer) {
  struct Case {
    std::string_view name;
    FakeProcess process;  // holds socket 77 unless fd_targets says otherwise
    bool container_support;
    std::optional<std::string> host_netns;
    SocketOwner want;
  };
  const auto with = [](std::optional<std::string> comm, std::optional<std::string> netns,
                       std::optional<std::string> cgroup, std::vector<std::string> fds = {"socket:[77]"}) {
    return FakeProcess{"4242", std::move(comm), std::move(fds), std::move(netns), std::move(cgroup)};
  };
  const std::string host(HOST_NS), other(OTHER_NS), docker(DOCKER_CGROUP);
  const Case cases[] = {
      {"no descriptor links to the socket", with("curl\n", {}, {}, {"socket:[770]", "socket:[7]"}),
       true, host, {}},
      {"name trimmed", with(" curl \n", host, docker), true, host, {"curl", {}}},
      // A name the process chose to be no UTF-8, or to hold control characters, is kept,
      // escaped, so the policy still sees the process and a log line stays one line.
      {"invalid byte escaped", with("nginx\xff\n", host, docker), true, host, {"nginx\\xff", {}}},
      {"controls escaped", with("a\nERROR b\t\x01\x7f\n", host, docker), true, host,
       {"a\\nERROR b\\t\\x01\\x7f", {}}},
      {"C1 control escaped", with("x\xc2\x9b" "1m\n", host, docker), true, host, {"x\\u009b1m", {}}},
      {"backslash doubled", with("a\\xff\n", host, docker), true, host, {"a\\\\xff", {}}},
      {"truncated sequence", with("ng\xc3\n", host, docker), true, host, {"ng\\xc3", {}}},
      {"other scripts kept", with("d\xc3\xa9mon\n", host, docker), true, host, {"d\xc3\xa9mon", {}}},
      {"unreadable name", with({}, other, docker), true, host, {{}, "docker:0123456789ab"}},
      {"host namespace: no look-up", with("nginx\n", host, docker), true, host, {"nginx", {}}},
      {"other namespace", with("nginx\n", other, docker), true, host, {"nginx", "docker:0123456789ab"}},
      {"own namespace unreadable", with("nginx\n", {}, docker), true, host,
       {"nginx", "docker:0123456789ab"}},
      {"host namespace unknown", with("nginx\n", host, docker), true, {}, {"nginx", "docker:0123456789ab"}},
      {"neither namespace readable", with("nginx\n", {}, docker), true, {}, {"nginx", {}}},
      {"no cgroup file", with("nginx\n", other, {}), true, host, {"nginx", {}}},
      {"container support off", with("nginx\n", other, docker), false, host, {"nginx", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc fake;
    fake.process(c.process);
    DiscoverySettings settings;
    settings.container_support = c.container_support;
    settings.host_netns = c.host_netns;
    EXPECT_EQ(find_socket_owner(fake.root(), "77", settings), c.want);
    // This is the batch look-up of the same inode; a socket missing from its map counts as the
    // empty owner the first case expects.
    const auto owners = find_socket_owners(fake.root(), {"77"}, settings);
    const auto it = owners.find("77");
    EXPECT_EQ(it == owners.end() ? SocketOwner{} : it->second, c.want);
  }
}

// Only all-digit directories with an fd directory are scanned. So self, 12a and pid 7, whose fd is
// a file, are passed over, and pid 9 is still found.
TEST(FindSocketOwner, ProcessesThatCannotBeReadArePassedOver) {
  FakeProc fake;
  // Not processes: names with other characters, and a pid whose fd is not a directory.
  fake.process({"self", "self\n", {"socket:[5]"}, {}, {}});
  fake.process({"12a", "mixed\n", {"socket:[5]"}, {}, {}});
  fake.write("proc/7/fd", "not a directory");
  fake.write("proc/7/comm", "gone\n");
  // The first descriptor links to something that is not a socket, so the search must keep going
  // past it to descriptor 1.
  fake.process({"9", "holder\n", {"anon_inode:[eventpoll]", "socket:[5]"}, {}, {}});
  EXPECT_EQ(find_socket_owner(fake.root(), "5", {}).process, "holder");
  EXPECT_EQ(find_socket_owners(fake.root(), {"5"}, {}).at("5").process, "holder");
}

}  // namespace
}  // namespace quellis
