/*
 * Follows file events through inotify and route events through a netlink socket, on a thread that
 * polls them together with a wake pipe, and turns each relevant event into a step line. Both
 * readers run under `reading`, whether on that thread or in catchUp on the test's thread. Steps
 * are therefore recorded one at a time in read order, and the count that triggers `action` is
 * reached once. The destructor writes to the wake pipe and joins the thread before closing the
 * descriptors.
 */
#include "StepWatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "NetNamespace.h"

namespace testsupport {

namespace {

// The gateway and metric of a route message, for its step's line.
std::string describeRoute(const nlmsghdr& message) {
    const rtmsg* header = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    const int family = header->rtm_family;
    std::string text = std::string(family == AF_INET6 ? "IPv6" : "IPv4") + " default route";
    std::uint32_t metric = 0;
    std::string gateway;
    // Attributes start after the rtmsg header; RTM_PAYLOAD is their total length, which RTA_NEXT
    // shrinks as it walks.
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attribute = RTM_RTA(header); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // A route without RTA_PRIORITY is shown with metric 0.
        if (attribute->rta_type == RTA_PRIORITY && RTA_PAYLOAD(attribute) >= 4) {
            std::memcpy(&metric, RTA_DATA(attribute), 4);
        } else if (attribute->rta_type == RTA_GATEWAY && gateway.empty()) {
            char address[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(family, RTA_DATA(attribute), address, sizeof address);
            gateway = address;
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            // A gateway met earlier is kept; otherwise the multipath block stands in for one.
            gateway = gateway.empty() ? "several next hops" : gateway;
        }
    }
    return text + (gateway.empty() ? "" : " via " + gateway) + " metric " + std::to_string(metric);
}

// Whether the message reports a unicast default route of the main table.
bool isMainDefault(const nlmsghdr& message) {
    // Checking the length first keeps a short message from being read as an rtmsg.
    if ((message.nlmsg_type != RTM_NEWROUTE && message.nlmsg_type != RTM_DELROUTE) ||
        message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return false;
    }
    const rtmsg* header = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    std::uint32_t table = header->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attribute = RTM_RTA(header); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // RTA_TABLE, when present, overrides the one-byte header field, which cannot hold table
        // ids above 255.
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= 4) {
            std::memcpy(&table, RTA_DATA(attribute), 4);
        }
    }
    // A zero destination length means a default route; cloned entries are excluded, so only routes
    // of the table itself count.
    return header->rtm_dst_len == 0 && header->rtm_type == RTN_UNICAST &&
           (header->rtm_flags & RTM_F_CLONED) == 0 && table == RT_TABLE_MAIN;
}

// Skips -1 entries, so failure paths may pass descriptors that were never opened.
void closeAll(std::initializer_list<int> fds) {
    for (const int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace

StepWatch::StepWatch(const std::string& directory, const std::string& fileName,
                     const NetNamespace* ns, std::size_t actAtStep, std::function<void()> act)
    : name(fileName), actAt(actAtStep), action(std::move(act)) {
    inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd < 0 ||
        ::inotify_add_watch(inotifyFd, directory.c_str(),
                            IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR) <
            0 ||
        ::pipe2(wakeFds, O_CLOEXEC) != 0) {
        const int error = errno;
        closeAll({inotifyFd, wakeFds[0], wakeFds[1]});
        throw std::runtime_error("cannot watch " + directory + ": " + std::strerror(error));
    }
    if (ns != nullptr) {
        // The socket stays in the namespace it was made in.
        const NetNamespace::Enter inside(*ns);
        routeFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (routeFd < 0 ||
            ::bind(routeFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            const int error = errno;
            closeAll({inotifyFd, wakeFds[0], wakeFds[1], routeFd});
            throw std::runtime_error("cannot follow the routes of " + ns->name() + ": " +
                                     std::strerror(error));
        }
    }
    // The thread starts only after every descriptor is open, so a throwing constructor never
    // leaves a joinable thread behind.
    thread = std::thread(&StepWatch::run, this);
}

StepWatch::~StepWatch() {
    const char stop = 1;
    // Any byte wakes the poll, and a write cut short by a signal is retried; the join comes before
    // closing, so the thread never polls closed descriptors.
    while (::write(wakeFds[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    closeAll({inotifyFd, wakeFds[0], wakeFds[1], routeFd});
}

std::vector<std::string> StepWatch::steps() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

std::string StepWatch::describe() const {
    std::string text;
    std::size_t number = 0;
    for (const std::string& step : steps()) {
        text += "step " + std::to_string(++number) + ": " + step + "\n";
    }
    return text;
}

void StepWatch::record(const std::string& step) {
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(step);
        count = seen.size();
    }
    // The action runs outside the lock, so it may call steps(); the default actAt of 0 never
    // matches, since the count is at least 1 here.
    if (count == actAt && action) {
        action();
        done = true;
    }
}

void StepWatch::catchUp() {
    readFileEvents();
    if (routeFd >= 0) {
        readRouteEvents();
    }
}

void StepWatch::run() {
    for (;;) {
        pollfd watched[3] = {{wakeFds[0], POLLIN, 0}, {inotifyFd, POLLIN, 0}, {routeFd, POLLIN, 0}};
        // With no route socket only the first two entries are polled; any error other than EINTR
        // ends the thread.
        if (::poll(watched, routeFd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake pipe wins over pending events, so the thread stops without reading them.
        if (watched[0].revents != 0) {
            return;
        }
        if (watched[1].revents != 0) {
            readFileEvents();
        }
        if (routeFd >= 0 && watched[2].revents != 0) {
            readRouteEvents();
        }
    }
}

void StepWatch::readFileEvents() {
    const std::lock_guard<std::mutex> lock(reading);
    alignas(inotify_event) char buffer[16384];
    ssize_t got;
    // Nonblocking reads loop until the queue is empty; each event takes its header plus len bytes
    // of name.
    while ((got = ::read(inotifyFd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string entry = event->len > 0 ? event->name : "";
            // The exact name records a rename over it, a removal or an in-place write; creating it
            // alone records nothing until its write closes. Any other created entry containing
            // `name`, such as state.json.new for state.json, marks the start of a replacement.
            if (entry == name) {
                if ((event->mask & IN_MOVED_TO) != 0) {
                    record("renamed a new file over " + name);
                } else if ((event->mask & IN_DELETE) != 0) {
                    record("removed " + name);
                } else if ((event->mask & IN_CLOSE_WRITE) != 0) {
                    record("wrote " + name + " in place");
                }
            } else if ((event->mask & IN_CREATE) != 0 && entry.find(name) != std::string::npos) {
                record("created a new file of " + name);
            }
        }
    }
}

void StepWatch::readRouteEvents() {
    const std::lock_guard<std::mutex> lock(reading);
    alignas(nlmsghdr) char buffer[32768];
    ssize_t got;
    // ENOBUFS means the kernel dropped route messages because the socket buffer filled; it is
    // recorded as a step and reading goes on.
    while ((got = ::recv(routeFd, buffer, sizeof buffer, 0)) > 0 || (got < 0 && errno == ENOBUFS)) {
        if (got < 0) {
            record("lost route events (ENOBUFS)");
            continue;
        }
        std::size_t length = static_cast<std::size_t>(got);
        // One datagram may carry several messages; NLMSG_NEXT steps through them within the
        // received length.
        for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer);
             NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
            if (isMainDefault(*message)) {
                record(std::string(message->nlmsg_type == RTM_NEWROUTE ? "added the "
                                                                       : "deleted the ") +
                       describeRoute(*message));
            }
        }
    }
}

}  // namespace testsupport
