// Cluster statements: they change the world and answer no rows.
#include "sql.h"

namespace rigkit::testing::sim {

namespace {

// The port is compared as text because it comes straight from a pattern that admits only digits.
// The pointer leads into the member list, so changes made through it are changes to the world.
Result<Member*> LeafAt(SqlContext& c, const std::string& host, const std::string& port) {
  for (Member& m : c.w.cluster.members) {
    if (m.role == "Leaf" && m.host == host && std::to_string(m.port) == port) return &m;
  }
  return Fail(Errorf("ERROR 1777 (HY000): Leaf {}:{} is not part of the cluster", host, port));
}

// A statement for the master aggregator about one database.
Result<Database*> OnDatabase(SqlContext& c) {
  // The role is checked before the name, so a node that is not the master refuses even when the
  // database does not exist.
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  return DatabaseNamed(c.w, UnquoteIdent(c.groups[0]));
}

// Clearing the state lets MemberState work it out from the node again. The polls make the leaf
// show as recovering first: with attachRecoveryPolls 2, the next two SHOW CLUSTER STATUS reads say
// so, and the third does not unless a timed recovery is still running.
Result<SqlResult> Attach(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  auto m = LeafAt(c, UnquoteLiteral(c.groups[0]), c.groups[1]);
  if (!m) return Fail(m.error());
  if ((*m)->state != "detached") {
    return Fail(Errorf("ERROR 1778 (HY000): Leaf {}:{} is already attached", (*m)->host, (*m)->port));
  }
  (*m)->state.clear();
  (*m)->recoveryPolls = c.w.cluster.attachRecoveryPolls;
  return SqlResult{};
}

// The detached leaf's pair takes over its master partitions, at once or
// after the world's promotion polls.
Result<SqlResult> Detach(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  auto m = LeafAt(c, UnquoteLiteral(c.groups[0]), c.groups[1]);
  if (!m) return Fail(m.error());
  Member& leaf = **m;
  leaf.state = "detached";
  const Member* pairConst = PairOf(c.w, leaf);
  // A leaf without a pair is still detached, but there is nobody to promote. The same holds below
  // for a leaf that has only replicas.
  if (pairConst == nullptr) return SqlResult{};
  Member& pair = *const_cast<Member*>(pairConst);
  if (!HoldsMasters(c.w, leaf)) return SqlResult{};
  // Polls take precedence over time when both are set. AfterStatusRead then counts them down and
  // swaps the roles at zero, while the timed way is finished by ApplyDuePromotions.
  if (c.w.cluster.promotionPolls > 0) {
    pair.promotionPolls = c.w.cluster.promotionPolls;
  } else if (c.w.cluster.promotionMs > 0) {
    const int64_t now = NowUs();
    // Milliseconds become microseconds: a promotionMs of 1500 is due 1,500,000 after now.
    pair.promotionAtUs = now + c.w.cluster.promotionMs * 1000;
    c.w.delays.push_back({"promotion", pair.dravinId, now, pair.promotionAtUs});
  } else {
    pair.partitions = "masters";
    leaf.partitions = "replicas";
  }
  return SqlResult{};
}

// The node has finished its safe restart once its reset polls are used up;
// each refusal counts one down and is kept.
Result<SqlResult> MemberReset(SqlContext& c) {
  // With resetPolls 2 the first two calls are refused and the third succeeds. The KeepChanges
  // detail is what saves the lowered counter, since a failing handler's changes are otherwise
  // dropped and the count would never run out.
  if (c.node.resetPolls > 0) {
    --c.node.resetPolls;
    return Fail(Error("ERROR 2529 (HY000): The node has not finished its safe restart").WithDetail(KeepChanges{}));
  }
  return SqlResult{};
}

}  // namespace

std::vector<Statement> ChangeStatements() {
  const std::string lit = kLiteralRe;
  const std::string ident = kIdentRe;
  return {
      {"CLUSTER MEMBER RESET 0", "", MemberReset},
      {"", "ATTACH LEAF " + lit + R"(:(\d+) NO REBALANCE)", Attach},
      {"", "DETACH LEAF " + lit + R"(:(\d+))", Detach},
      {"", "(?:SNAPSHOT|SYNC_SNAPSHOT) DATABASE " + ident,
       [](SqlContext& c) -> Result<SqlResult> {
         // SNAPSHOT and SYNC_SNAPSHOT share this answer and add to the same counter.
         auto db = OnDatabase(c);
         if (!db) return Fail(db.error());
         ++(*db)->snapshots;
         return SqlResult{};
       }},
      {"", "RESTORE REDUNDANCY on " + ident,
       [](SqlContext& c) -> Result<SqlResult> {
         auto db = OnDatabase(c);
         if (!db) return Fail(db.error());
         ++(*db)->redundancyRestores;
         return SqlResult{};
       }},
      {"", "REBALANCE PARTITIONS on " + ident,
       [](SqlContext& c) -> Result<SqlResult> {
         // With the moves set to 0, the next EXPLAIN REBALANCE PARTITIONS for this database
         // answers no rows.
         auto db = OnDatabase(c);
         if (!db) return Fail(db.error());
         (*db)->rebalanceMoves = 0;
         return SqlResult{};
       }},
      {"PREPARE FOR UPGRADE", "",
       [](SqlContext& c) -> Result<SqlResult> {
         if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
         // A second PREPARE fails until UNLOCK UPGRADE FORCE clears the flag. The unlock itself
         // succeeds whether or not the flag was set.
         if (c.w.cluster.upgradePrepared) {
           return Fail(Error("ERROR 2540 (HY000): The cluster is already prepared for an upgrade"));
         }
         c.w.cluster.upgradePrepared = true;
         return SqlResult{};
       }},
      {"UNLOCK UPGRADE FORCE", "",
       [](SqlContext& c) -> Result<SqlResult> {
         if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
         c.w.cluster.upgradePrepared = false;
         return SqlResult{};
       }},
      {"WAIT FOR UPGRADE", "",
       [](SqlContext& c) -> Result<SqlResult> {
         if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
         ++c.w.cluster.upgradeWaits;
         return SqlResult{};
       }},
      {"UPGRADE VARIABLES", "",
       [](SqlContext& c) -> Result<SqlResult> {
         if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
         // SHOW VARIABLES reads this flag as upgraded_variables, which turns from OFF to ON unless
         // the world's own variables name another value.
         c.w.cluster.variablesUpgraded = true;
         return SqlResult{};
       }},
  };
}

}  // namespace rigkit::testing::sim
