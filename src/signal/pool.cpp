/*
 * Holds several links to signal nodes behind one object and merges their events into one queue,
 * from which poll hands out a limited number at a time. When that queue is empty, poll runs a
 * pass: it takes in a finished standby dial, drains the links, drops old routes, handles the
 * events and then moves links and the pending query forward. Outgoing messages pass through
 * submit, where the route table tells which link a session belongs to. A connect request goes
 * straight to the node if just one is listed and linked; otherwise a query looks for a node where
 * the target is online and ends in a route with a reservation, or in a refusal.
 */
#include "signal/pool.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "signal/dial.h"
#include "signal/pool_links.h"

namespace jx {

using pool_detail::ConnectionInbox;
using pool_detail::ConnectResult;
using pool_detail::LiveLink;

namespace {

// The three query times count from the same moment, the submission: the preferred node has the
// first 650 ms to itself, a search by dialling may begin after 3 s, and the refusal comes at 14 s
// at the latest a pass notices it.
constexpr int64_t kQueryDeadlineMs = 14'000;
constexpr int64_t kQuerySearchDelayMs = 3'000;
constexpr int64_t kPreferenceWindowMs = 650;
constexpr int64_t kStandbyIntervalMs = 8'000;
// In seconds, while the routes keep milliseconds; pool_work converts before comparing.
constexpr int64_t kRouteLifetimeSeconds = 300;
constexpr size_t kDataPortOriginLimit = 128;

bool contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The session number a message travels under when it belongs to a session route.
std::optional<uint64_t> routed_session(const WireMessage& message) {
  // A message type not listed here gives nullopt, and submit then treats it as bound to no
  // session. A new type that belongs to a session must be added, or it would leave over the first
  // link instead of the session's own.
  return std::visit(
      [](const auto& m) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Answer> || std::is_same_v<T, RelayRequest> ||
                      std::is_same_v<T, PinnedRelayRequest>) {
          return m.session_id;
        } else if constexpr (std::is_same_v<T, WireMessage::RelayRequestPinned> ||
                             std::is_same_v<T, WireMessage::ResumeRelayRequest>) {
          return m.request.session_id;
        } else {
          return std::nullopt;
        }
      },
      message.value);
}

}  // namespace

// One connect request waiting for a node on which its target is online.
struct PendingQuery {
  ConnectReq request;
  // Set while a dial for this query is under way; advance_peer_search collects the result and
  // clears it.
  std::optional<ConnectionInbox> search;
  // Link IDs that were sent the question. Each link is asked once, and an answer counts only from
  // a link in this list.
  std::vector<uint64_t> asked_links;
  // Links whose node reported the target offline, or which were lost while the query was open.
  std::vector<uint64_t> offline_links;
  // While this is set, only that node is asked. It is cleared when its time runs out, when it
  // reports the target offline, or when its search fails.
  std::optional<std::string> preferred_node;
  int64_t overall_deadline_ms = 0;
  int64_t search_deadline_ms = 0;
  int64_t preference_deadline_ms = 0;
  bool search_tried = false;  // the query's own search has run (not the preferred-node search)
  // Separate from the pool's own flag, so that dropping a query ends its search but leaves a
  // standby dial running.
  StopFlag cancel = make_stop_flag();

  PendingQuery() = default;
  // A copy would share the cancel flag, and the destruction of either one would stop the search of
  // the other.
  PendingQuery(const PendingQuery&) = delete;
  PendingQuery& operator=(const PendingQuery&) = delete;
  // A dropped query stops its search.
  ~PendingQuery() { cancel->store(true); }

  void mark_offline(uint64_t link_id) {
    if (!contains(offline_links, link_id)) offline_links.push_back(link_id);
  }
};

struct SignalPool::State {
  // The connect request last committed to a node. Its route neither expires nor gives way to
  // others, and DataPortQuery messages travel over its link.
  struct Reservation {
    bool active = false;
    uint64_t session_id = 0;
    uint64_t link_id = 0;
    // The link was opened by the query's search just for this session, and release_reservation
    // takes it down again.
    bool temporary = false;
    uint64_t temporary_link_id = 0;
  };
  struct Route {
    uint64_t link_id = 0;
    // On the monotonic clock. It decides both expiry and which route is displaced first;
    // stamp_route renews it.
    int64_t entered_ms = 0;
    bool carried = false;  // set up by `carry_route`: the first answer or grant decides the link
    std::string requester{};  // the requester ID of an incoming request; empty for this device's own
    uint64_t order = 0;      // when it was added among routes of the same time
  };
  // Remembers which link a data port query came from, so that the acknowledgement with the same
  // text goes back there.
  struct DataPortOrigin {
    std::string query_text;
    uint64_t link_id = 0;
  };
  // Events are moved out of the links before any is handled, because route_event may remove
  // entries from links.
  struct DrainedEvent {
    uint64_t link_id = 0;
    SignalEvent event;
  };

  std::string node_text;
  Reservation reservation;
  std::optional<ConnectionInbox> standby;
  std::unique_ptr<PendingQuery> query;
  SignalSelection selection;
  Hello hello;
  // The order matters: the front link carries messages bound to no session, takes over the routes
  // of lost links, and supplies the node text and the round-trip time.
  std::vector<LiveLink> links;
  std::deque<DataPortOrigin> data_port_origins;
  std::deque<SignalEvent> forwarded;
  // Used up by the next connect request that starts a query.
  std::optional<std::string> preferred_node;
  std::shared_ptr<NodeDirectory> directory;
  // Earliest time for the next standby dial.
  int64_t standby_at_ms = 0;
  std::shared_ptr<RepaintHandle> repaint;
  // Handed to the standby dials and set by the pool's destructor.
  StopFlag cancel = make_stop_flag();
  std::unordered_map<uint64_t, Route> routes;
  // The host's active request, kept fresh by `stamp_route`: never displaced.
  std::optional<uint64_t> stamped_session;
  uint64_t routes_added = 0;
  // IDs start at 1 and are not reused, so an ID left in a route or query after its link has gone
  // cannot hit a newer link.
  uint64_t next_link_id = 1;
  bool probe_capable = true;
  SignalNodeDialer dial;
  Clock* clock = nullptr;
  std::shared_ptr<NodeDialThreads> dial_threads;  // shared with the program's other dials
  // Set once the connection manager was told that no link is left; it is told only once.
  bool loss_reported = false;
  // Set while an operation holds the pool; a second hold is a programming error.
  mutable bool held = false;

  // --- helpers -------------------------------------------------------------------------------

  int64_t now_ms() const { return clock->monotonic_ms(); }

  // Worked out anew at each call, since the result depends on the directory and the wall clock.
  // Deadlines use the monotonic clock instead.
  SignalSelection effective_nodes() const {
    return effective_signal_nodes(selection, directory.get(), clock->wall_seconds());
  }

  // The pointer goes into the vector and is invalid once a link is added or removed.
  const LiveLink* find_link(uint64_t id) const {
    for (const LiveLink& link : links) {
      if (link.id() == id) return &link;
    }
    return nullptr;
  }

  bool has_link_with_address(const std::string& address) const {
    return std::any_of(links.begin(), links.end(), [&](const LiveLink& l) { return l.address() == address; });
  }

  uint64_t add_link(SignalConnection connection) {
    const uint64_t id = next_link_id++;
    links.emplace_back(std::move(connection), id);
    return id;
  }

  void remove_links(uint64_t id) {
    std::erase_if(links, [id](const LiveLink& l) { return l.id() == id; });
  }

  // If the link has gone meanwhile, the message is dropped without a report.
  void send_to_link_by_id(uint64_t id, const WireMessage& message) const {
    if (const LiveLink* link = find_link(id)) send_to_node_link(link->connection(), message);
  }

  bool every_link_offline(const PendingQuery& q) const {
    // With fewer than two links this is false, even if the only node said offline; such a query
    // waits for its deadlines instead. The size test also keeps an empty list from counting as
    // "all offline".
    return links.size() >= 2 &&
           std::all_of(links.begin(), links.end(), [&](const LiveLink& l) { return contains(q.offline_links, l.id()); });
  }

  // --- operations ------------------------------------------------------------------------------

  // Whether a route may be displaced to make room: not the reservation's, not the active request's.
  bool displaceable(uint64_t session_id) const {
    // An empty stamped_session differs from every number, so without an active request this part
    // excludes nothing.
    return !(reservation.active && session_id == reservation.session_id) && stamped_session != session_id;
  }

  // Adds a route, making room first: a requester holding kMaxRoutesPerRequester routes gives up
  // its oldest, and a full table the oldest route of its busiest link, so a flood of requests
  // can neither fill the table for others nor keep a fresh request out.
  void add_route(uint64_t session_id, Route route) {
    // Finds the oldest displaceable route that matches; order breaks ties between routes entered
    // in the same millisecond. Gives end() if nothing matches or all matches are protected.
    auto oldest_where = [&](auto&& matches) {
      auto oldest = routes.end();
      for (auto it = routes.begin(); it != routes.end(); ++it) {
        if (!matches(it->second) || !displaceable(it->first)) continue;
        if (oldest == routes.end() || std::tie(it->second.entered_ms, it->second.order) <
                                          std::tie(oldest->second.entered_ms, oldest->second.order)) {
          oldest = it;
        }
      }
      return oldest;
    };
    // Routes of this device's own requests, and carried ones, have no requester and skip this
    // limit.
    if (!route.requester.empty()) {
      const auto same_requester = [&](const Route& r) { return r.requester == route.requester; };
      if (static_cast<size_t>(std::count_if(routes.begin(), routes.end(), [&](const auto& r) {
            return same_requester(r.second);
          })) >= kMaxRoutesPerRequester) {
        // If all routes of the requester are protected, none is removed and the new one is still
        // added.
        if (auto oldest = oldest_where(same_requester); oldest != routes.end()) routes.erase(oldest);
      }
    }
    if (routes.size() >= kMaxSessionRoutes) {
      // The link holding the most routes gives way (the new route's own link on a tie), so a
      // flood through one node takes room only from its own link's routes while another link
      // holds fewer.
      std::unordered_map<uint64_t, size_t> per_link;
      for (const auto& [session, kept] : routes) {
        // Protected routes are left out of the count, as they could not make room anyway.
        if (displaceable(session)) ++per_link[kept.link_id];
      }
      uint64_t busiest = route.link_id;
      // The new route counts for its own link. If that link holds 10 routes, it stands at 11:
      // another link with 11 does not displace it as the busiest, one with 12 does.
      size_t busiest_count = per_link[route.link_id] + 1;
      for (const auto& [link_id, count] : per_link) {
        if (count > busiest_count) {
          busiest = link_id;
          busiest_count = count;
        }
      }
      auto oldest = oldest_where([busiest](const Route& r) { return r.link_id == busiest; });
      // The new route's own link may hold nothing displaceable and still be chosen, when the
      // others hold at most one route each. The oldest displaceable route of any link goes then.
      if (oldest == routes.end()) oldest = oldest_where([](const Route&) { return true; });
      if (oldest != routes.end()) routes.erase(oldest);
    }
    route.order = ++routes_added;
    routes[session_id] = std::move(route);
  }

  void commit_pending_query(uint64_t link_id, const ConnectReq& request) {
    // The route has to exist before an answer arrives, because route_event drops answers for
    // sessions it does not know.
    add_route(request.session_id, Route{.link_id = link_id, .entered_ms = now_ms()});
    // Starts as not temporary; advance_peer_search changes that afterwards for a link it opened
    // itself.
    reservation = Reservation{true, request.session_id, link_id, false, 0};
    send_to_link_by_id(link_id, request);
  }

  // Asks the links not asked so far. In parallel mode all of them are asked in one go; otherwise
  // one at a time, so with links 1 and 2 the second is asked only after the first has reported
  // offline or was lost.
  void fan_out_pending_query(int64_t now) {
    if (!query) return;
    PendingQuery& q = *query;
    const SignalSelection effective = effective_nodes();
    if (q.preferred_node) {
      const bool preferred_offline = std::any_of(links.begin(), links.end(), [&](const LiveLink& l) {
        return l.address() == *q.preferred_node && contains(q.offline_links, l.id());
      });
      if (now >= q.preference_deadline_ms || preferred_offline) q.preferred_node.reset();
    }
    if (!effective.parallel) {
      for (uint64_t asked : q.asked_links) {
        if (!contains(q.offline_links, asked)) return;  // the question is still open
      }
    }
    for (const LiveLink& link : links) {
      if (q.preferred_node && link.address() != *q.preferred_node) continue;
      // A link kept alive only by its routes may no longer be on the node list, and is not asked.
      if (contains(q.asked_links, link.id()) || !contains(effective.addresses, link.address())) continue;
      q.asked_links.push_back(link.id());
      send_to_node_link(link.connection(), Query{q.request.target_id});
      if (!effective.parallel) break;
    }
  }

  void submit_connect_request(const ConnectReq& request) {
    // A repeated request for a session already routed or pending changes nothing.
    if (routes.contains(request.session_id)) return;
    if (query && query->request.session_id == request.session_id) return;
    const SignalSelection effective = effective_nodes();
    // With a single listed node there is nothing to choose, so the request goes out without first
    // asking whether the target is online. If that node has no link yet, the query below takes
    // over.
    if (effective.addresses.size() == 1) {
      for (const LiveLink& link : links) {
        if (link.address() == effective.addresses.front()) {
          commit_pending_query(link.id(), request);
          return;
        }
      }
    }
    const int64_t now = now_ms();
    auto fresh = std::make_unique<PendingQuery>();
    fresh->request = request;
    // Taken out in any case: the preference holds for one request and is lost if the node is not
    // on the list.
    std::optional<std::string> preferred = std::exchange(preferred_node, std::nullopt);
    if (preferred && contains(effective.addresses, *preferred)) fresh->preferred_node = std::move(preferred);
    fresh->overall_deadline_ms = now + kQueryDeadlineMs;
    fresh->search_deadline_ms = now + kQuerySearchDelayMs;
    fresh->preference_deadline_ms = now + kPreferenceWindowMs;
    query = std::move(fresh);  // the old query, if any, is dropped here
    // Asks at once instead of waiting for the next pass.
    fan_out_pending_query(now);
  }

  void submit(const WireMessage& message) {
    if (const auto* request = std::get_if<ConnectReq>(&message.value)) {
      submit_connect_request(*request);
      return;
    }
    if (std::optional<uint64_t> session = routed_session(message)) {
      auto route = routes.find(*session);
      // Messages for a session without a route are dropped.
      if (route != routes.end()) send_to_link_by_id(route->second.link_id, message);
      return;
    }
    if (std::holds_alternative<DataPortQuery>(message.value)) {
      if (reservation.active) send_to_link_by_id(reservation.link_id, message);
      return;
    }
    if (const auto* ack = std::get_if<DataPortAck>(&message.value)) {
      // The first match is the oldest. If two links sent the same text, the first acknowledgement
      // goes to the one that asked first and the next to the other.
      auto origin = std::find_if(data_port_origins.begin(), data_port_origins.end(),
                                 [&](const DataPortOrigin& o) { return o.query_text == ack->query_text; });
      if (origin == data_port_origins.end()) return;
      // Copied before the erase, which invalidates the iterator.
      const uint64_t link_id = origin->link_id;
      data_port_origins.erase(origin);
      send_to_link_by_id(link_id, message);
      return;
    }
    if (!links.empty()) send_to_node_link(links.front().connection(), message);
  }

  void maintain_standby_signal() {
    // A spare is dialled only while exactly one link is up and no such dial is already open.
    if (links.size() != 1 || standby) return;
    const int64_t now = now_ms();
    if (now < standby_at_ms) return;
    SignalSelection targets = effective_nodes();
    const LiveLink& live = links.front();
    std::erase(targets.addresses, live.address());
    if (targets.addresses.empty()) return;
    // Set before the dial starts, so a dial that fails or cannot be started is not repeated for 8
    // seconds.
    standby_at_ms = now + kStandbyIntervalMs;
    NodeDialOptions options;
    options.skip_address = live.connection().node_socket_address;
    options.clock = clock;
    options.dial_threads = dial_threads;
    options.probe_capable = probe_capable;
    // Captured by value, because the body is meant for another thread and must not reach into
    // State. The clock is passed as a bare pointer and has to outlive the dial.
    auto body = [dial = dial, targets, hello = hello, repaint = repaint, cancel = cancel, options]() {
      return dial(targets, hello, repaint, cancel, options);
    };
    Result<ConnectionInbox> started = pool_detail::start_connect_thread("jx-standby-signal", body, repaint);
    if (started.ok()) standby = std::move(started).value();
  }

  // Starts "jx-search-signal" for the pending query when the rules allow it.
  void search_for_peer(PendingQuery& q, bool preferred_missing, bool all_offline) {
    SignalSelection targets = effective_nodes();
    // Nodes with a link are asked by fan_out_pending_query; the search is for the others.
    std::erase_if(targets.addresses, [&](const std::string& a) { return has_link_with_address(a); });
    if (preferred_missing) {
      std::erase_if(targets.addresses, [&](const std::string& a) { return a != *q.preferred_node; });
    }
    // Outside parallel mode a search needs a reason: the preferred node has no link, or all links
    // reported the target offline.
    if (targets.addresses.empty() || !(preferred_missing || all_offline || targets.parallel)) return;
    NodeDialOptions options;
    for (const LiveLink& link : links) options.linked_addresses.push_back(link.connection().node_socket_address);
    // Tells the dial whom to look for. A successful result is taken as a node that has the target,
    // since advance_peer_search commits to it without another question.
    options.peer_query = q.request.target_id;
    options.clock = clock;
    options.dial_threads = dial_threads;
    options.probe_capable = probe_capable;
    // Uses the query's flag, not the pool's, so the search ends together with its query.
    auto body = [dial = dial, targets, hello = hello, repaint = repaint, cancel = q.cancel, options]() {
      return dial(targets, hello, repaint, cancel, options);
    };
    Result<ConnectionInbox> started = pool_detail::start_connect_thread("jx-search-signal", body, repaint);
    if (started.ok()) q.search = std::move(started).value();
  }

  // The sessions a lost link carried stay known while another link is up: they are carried over
  // the first link until an answer or grant for them names the node that holds them now, so a
  // resume of a session whose node went away can still be asked for and answered.
  void carry_routes_of(uint64_t lost_link_id) {
    if (links.empty()) return;
    for (auto& [session, route] : routes) {
      if (route.link_id != lost_link_id) continue;
      route.link_id = links.front().id();
      route.carried = true;
    }
  }

  // Step 5: what one drained event does.
  void route_event(uint64_t link_id, SignalEvent&& event, const SignalSelection& effective, int64_t now) {
    // Null if an earlier event of the same batch already removed the link.
    const LiveLink* link = find_link(link_id);
    // Online answers and incoming requests count only from nodes on the current list; a link kept
    // for its routes still serves those routes.
    const bool listed = link != nullptr && contains(effective.addresses, link->address());
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Registered>) {
            // Of all the links, only the front one's registration is passed on.
            if (!links.empty() && links.front().id() == link_id) forwarded.push_back(std::move(event));
          } else if constexpr (std::is_same_v<T, QueryAck>) {
            if (!listed || !query || e.device_id != query->request.target_id) return;
            if (!contains(query->asked_links, link_id)) return;
            if (e.online) {
              // The query leaves the pool before the commit but lives to the end of this block, as
              // the request is passed by reference. Its destruction then cancels a search still
              // running.
              std::unique_ptr<PendingQuery> taken = std::move(query);
              commit_pending_query(link_id, taken->request);
            } else {
              query->mark_offline(link_id);
            }
          } else if constexpr (std::is_same_v<T, Incoming>) {
            if (!listed || routes.contains(e.session_id)) return;
            // e refers into event, so the requester ID must be copied before event is moved on the
            // next line.
            add_route(e.session_id, Route{.link_id = link_id, .entered_ms = now, .requester = e.requester_id});
            forwarded.push_back(std::move(event));
          } else if constexpr (std::is_same_v<T, AnswerBack> || std::is_same_v<T, RelayGrant>) {
            auto route = routes.find(e.session_id);
            if (route == routes.end()) return;
            // A carried route only guesses its link. The first answer or grant settles it, and
            // from then on those from other links are ignored.
            if (route->second.carried && link != nullptr) {
              route->second.link_id = link_id;
              route->second.carried = false;
            }
            if (route->second.link_id == link_id) forwarded.push_back(std::move(event));
          } else if constexpr (std::is_same_v<T, DataPortQueryEvent>) {
            // At the limit the oldest origin goes, and a later acknowledgement for it will find no
            // link and be dropped.
            if (data_port_origins.size() >= kDataPortOriginLimit) data_port_origins.pop_front();
            data_port_origins.push_back(DataPortOrigin{e.query.query_text, link_id});
            forwarded.push_back(std::move(event));
          } else if constexpr (std::is_same_v<T, RequestLinkLost>) {
            forwarded.push_back(std::move(event));
          } else if constexpr (std::is_same_v<T, DataPortAck>) {
            if (reservation.active && reservation.link_id == link_id) forwarded.push_back(std::move(event));
          } else if constexpr (std::is_same_v<T, Disconnected>) {
            // Logged before the removal, after which link no longer points to a valid entry.
            if (link != nullptr) log_line(format_text(kNodeLinkLostLog, {link->address(), e.text}));
            remove_links(link_id);
            // With the last link gone the event itself is passed on. While others remain, the loss
            // stays inside the pool, except for a RequestLinkLost if it hit the reserved link.
            if (links.empty()) {
              loss_reported = true;
              forwarded.push_back(std::move(event));
              return;
            }
            // A lost link can no longer answer. Marked offline, it stops holding up the sequential
            // questions in fan_out_pending_query.
            if (query) query->mark_offline(link_id);
            carry_routes_of(link_id);
            if (reservation.active && reservation.link_id == link_id) forwarded.push_back(RequestLinkLost{e.text});
            // Lets maintain_standby_signal dial a replacement in this same pass, if one link is
            // left.
            standby_at_ms = now;
          }
        },
        event);
  }

  // Step 6: links that the effective node list no longer names go, unless a route uses them. A
  // pool left without links (pruned, or its last link was a released search link) reports it,
  // unless the loss of its last node was reported already.
  void prune_links() {
    const SignalSelection effective = effective_nodes();
    // A link off the list stays until its last route has expired or been displaced, so running
    // sessions keep their node.
    std::erase_if(links, [&](const LiveLink& link) {
      if (contains(effective.addresses, link.address())) return false;
      return std::none_of(routes.begin(), routes.end(), [&](const auto& r) { return r.second.link_id == link.id(); });
    });
    if (links.empty() && !loss_reported) {
      loss_reported = true;
      forwarded.push_back(Disconnected{std::string(kNodeListExpired)});
    }
  }

  // Step 8: the pending query's search result, or a new search.
  void advance_peer_search() {
    // Collects the result of a running search, or decides whether one is due. Nothing blocks here:
    // an unfinished search is looked at again in the next pass.
    if (!query) return;
    if (query->search) {
      std::optional<ConnectResult> result = query->search->try_take();
      if (!result) return;
      if (result->ok()) {
        std::unique_ptr<PendingQuery> taken = std::move(query);
        taken->search.reset();
        // The link must be in the list before the commit, which sends the request over it by ID.
        const uint64_t id = add_link(std::move(*result).value());
        commit_pending_query(id, taken->request);
        // After the commit, which writes a whole new reservation with temporary set to false.
        reservation.temporary = true;
        reservation.temporary_link_id = id;
      } else {
        query->search.reset();
        // After a failed search for the preferred node the ordinary rules apply, and search_tried
        // is still false, so the wider search can follow.
        query->preferred_node.reset();
      }
      return;
    }
    // An open standby dial may itself bring a link worth asking, so the search waits for its
    // outcome.
    if (query->search_tried || standby) return;
    PendingQuery& q = *query;
    const bool all_offline = every_link_offline(q);
    const bool preferred_missing = q.preferred_node && !has_link_with_address(*q.preferred_node);
    if (!preferred_missing && !all_offline && now_ms() < q.search_deadline_ms) return;
    // Searching for the preferred node alone does not use up the one general search. The flag is
    // set even if search_for_peer finds nothing to dial, which lets expire_query refuse early.
    q.search_tried = !preferred_missing;
    search_for_peer(q, preferred_missing, all_offline);
  }

  // Step 9: a query that found nobody is answered with a refusal.
  void expire_query() {
    if (!query) return;
    // No need to wait for the deadline once the search is over and all links, at least two, have
    // reported the target offline.
    const bool searched_everywhere = !query->search && query->search_tried && every_link_offline(*query);
    if (now_ms() < query->overall_deadline_ms && !searched_everywhere) return;
    std::unique_ptr<PendingQuery> taken = std::move(query);
    // Shaped like a refusal from the other side, so whoever reads the events gets an ordinary
    // answer for the session.
    AnswerBack refusal;
    refusal.session_id = taken->request.session_id;
    refusal.accepted = false;
    refusal.reason = std::string(kPeerNotFoundOnNodes);
    refusal.platform = Platform::kUnknown;
    forwarded.push_back(std::move(refusal));
  }

  // Step B of a pass.
  void pool_work() {
    if (directory) directory->refresh_if_due();

    if (standby) {
      // Taken in before the links are drained, so a new link takes part in this pass already.
      if (std::optional<ConnectResult> result = standby->try_take()) {
        if (result->ok()) add_link(std::move(*result).value());
        standby.reset();
      }
    }

    std::vector<DrainedEvent> drained;
    for (LiveLink& link : links) {
      Receiver<SignalEvent>& events = link.events();
      // The limit keeps one busy link from holding up the pass; what is left stays in its channel
      // for the next one.
      for (size_t n = 0; n < kPoolEventsPerLink; ++n) {
        Received<SignalEvent> got = events.try_recv();
        if (!got.ok()) break;
        drained.push_back(DrainedEvent{link.id(), std::move(*got.value)});
      }
    }

    const int64_t now = now_ms();
    // Old routes go before the events are handled, so a late answer cannot revive them. The
    // reserved session is exempt.
    std::erase_if(routes, [&](const auto& entry) {
      if (reservation.active && entry.first == reservation.session_id) return false;
      // Whole seconds: at 299,999 ms the division gives 299 and the route stays, at 300,000 ms it
      // goes.
      return (now - entry.second.entered_ms) / 1000 >= kRouteLifetimeSeconds;
    });

    // The whole batch is judged by one node list.
    const SignalSelection effective = effective_nodes();
    for (DrainedEvent& item : drained) route_event(item.link_id, std::move(item.event), effective, now);

    prune_links();
    maintain_standby_signal();
    fan_out_pending_query(now_ms());
    advance_peer_search();
    expire_query();
  }

  void release_reservation(uint64_t session_id) {
    // The session may still be waiting for a node; dropping its query also cancels the search.
    if (query && query->request.session_id == session_id) query.reset();
    for (const LiveLink& link : links) {
      // Set again for each link, because a failed exchange overwrites it with the value found.
      // Links probing for another session keep theirs.
      uint64_t expected = session_id;
      link.connection().probe_session->compare_exchange_strong(expected, 0);
    }
    if (reservation.active && reservation.session_id == session_id) {
      reservation.active = false;
      // If this was the last link, prune_links reports the loss in the next pass.
      if (reservation.temporary) remove_links(reservation.temporary_link_id);
      reservation.temporary = false;
    }
  }
};

namespace {

// Exclusive hold of the pool for one operation; a second hold while one is active means the
// pool was re-entered, which the design rules out: fatal.
class PoolHold {
 public:
  // The flag is a plain bool and no lock: it detects a nested call, while calls from several
  // threads must be put in sequence by the caller.
  explicit PoolHold(bool& held) : held_(held) {
    if (held_) {
      log_line("信令池被重入使用，程序终止");
      std::abort();
    }
    held_ = true;
  }
  ~PoolHold() { held_ = false; }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

 private:
  bool& held_;
};

}  // namespace

SignalPool::SignalPool(SignalConnection first, SignalPoolSetup setup) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Read before first is moved into the link list below.
  s.node_text = first.node_address;
  s.selection = std::move(setup.selection);
  s.hello = std::move(setup.hello);
  s.directory = std::move(setup.directory);
  s.repaint = setup.repaint ? std::move(setup.repaint) : std::make_shared<NullRepaintHandle>();
  s.probe_capable = setup.probe_capable;
  s.dial = setup.dial ? std::move(setup.dial) : SignalNodeDialer(connect_first_signal_node);
  // Must not be null: now_ms uses it a few lines further down and in each pass.
  s.clock = setup.clock;
  s.dial_threads = setup.dial_threads;
  // Due at once, so the call at the end of the constructor can already dial a standby.
  s.standby_at_ms = s.now_ms();
  s.add_link(std::move(first));
  PoolHold hold(s.held);
  s.maintain_standby_signal();
}

SignalPool::~SignalPool() {
  // A pool whose state was moved away has nothing to close.
  if (!state_) return;
  State& s = *state_;
  PoolHold hold(s.held);
  // Set first, so that a standby dial still under way learns of the end before its inbox is
  // dropped.
  s.cancel->store(true);
  s.links.clear();
  s.query.reset();
  s.standby.reset();
}

std::vector<SignalEvent> SignalPool::poll() {
  State& s = *state_;
  PoolHold hold(s.held);
  // Events left over from an earlier call are handed out first; new work waits until the queue is
  // empty, which keeps it from growing without limit.
  if (s.forwarded.empty()) s.pool_work();
  std::vector<SignalEvent> out;
  while (!s.forwarded.empty() && out.size() < kPoolEventsPerPass) {
    out.push_back(std::move(s.forwarded.front()));
    s.forwarded.pop_front();
  }
  // Without links the last known address is kept.
  if (!s.links.empty()) s.node_text = s.links.front().address();
  return out;
}

void SignalPool::submit(const WireMessage& message) {
  PoolHold hold(state_->held);
  state_->submit(message);
}

void SignalPool::set_preferred_node(std::optional<std::string> node) {
  PoolHold hold(state_->held);
  state_->preferred_node = std::move(node);
}

// Gives nullopt both for an unknown session and for a route whose link no longer exists.
std::optional<std::string> SignalPool::find_node_for_session(uint64_t session_id) const {
  PoolHold hold(state_->held);
  auto route = state_->routes.find(session_id);
  if (route == state_->routes.end()) return std::nullopt;
  const LiveLink* link = state_->find_link(route->second.link_id);
  if (!link) return std::nullopt;
  return link->address();
}

void SignalPool::release_reservation(uint64_t session_id) {
  PoolHold hold(state_->held);
  state_->release_reservation(session_id);
}

void SignalPool::stamp_route(uint64_t session_id) {
  PoolHold hold(state_->held);
  // Remembered even if there is no route yet, so one added later is protected as well.
  state_->stamped_session = session_id;
  auto route = state_->routes.find(session_id);
  if (route != state_->routes.end()) route->second.entered_ms = state_->now_ms();
}

// Ends the protection only; the route stays and ages from its last stamp.
void SignalPool::unstamp_route() {
  PoolHold hold(state_->held);
  state_->stamped_session.reset();
}

void SignalPool::carry_route(uint64_t session_id) {
  PoolHold hold(state_->held);
  State& s = *state_;
  // An existing route is left as it is, and without a link there is nothing to carry the session
  // over.
  if (s.links.empty() || s.routes.contains(session_id)) return;
  s.add_route(session_id, State::Route{.link_id = s.links.front().id(), .entered_ms = s.now_ms(), .carried = true});
}

std::string SignalPool::node_text() const {
  PoolHold hold(state_->held);
  return state_->node_text;
}

uint32_t SignalPool::first_link_rtt_ms() const {
  PoolHold hold(state_->held);
  // A result of 0 can therefore also mean that no link is up.
  if (state_->links.empty()) return 0;
  return state_->links.front().connection().rtt_ms->load();
}

std::vector<std::string> SignalPool::link_addresses() const {
  PoolHold hold(state_->held);
  std::vector<std::string> out;
  for (const LiveLink& link : state_->links) out.push_back(link.address());
  return out;
}

// The list as configured, not the effective one the pool works with. It takes no hold, and the
// reference is valid only while the pool lives.
const SignalSelection& SignalPool::selection() const { return state_->selection; }

}  // namespace jx
