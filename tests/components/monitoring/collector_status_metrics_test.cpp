// The status-metrics collection against the fake database server, one case per kind of server: the exact commands
// and queries in order, the replies kept as received, the failures with their texts, and the body a status travels
// in (read by an independent decoder): every element keeps its type, and only the servers that report recordStats
// in full get it cut down.
#include "monitoring-agent/components/monitoring/collector_status_metrics.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_host_session.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using testsupport::FakeReply;
using testsupport::FakeServerKind;
using testsupport::FakeServerPreset;
using testsupport::PresetFor;

// Alias for the host-type code that the master cases pass to Start. It has the value of
// kHostTypeMaster and only makes those cases read as the master/slave topology.
constexpr int64_t kMasterSlaveMaster = kHostTypeMaster;

// A StackError yields its Message field rather than Error(), so the starts_with checks compare
// against the step's own text. Any other error gives Error(). A null error gives "no error", so
// the helper can be streamed after any assertion without dereferencing null.
std::string MessageOf(const vantrel::Error& err) {
  if (auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err)) return stack->Message;
  return err ? err->Error() : "no error";
}

// Renders raw bytes through the test's own parser, so command checks don't rest on the library's
// decoder. A parse failure comes back wrapped in angle brackets, which makes the comparison fail
// visibly instead of crashing.
std::string Describe(const std::string& bytes) {
  auto [document, err] = testsupport::ParseBson(bytes);
  return err ? "<" + err->Error() + ">" : document.Describe();
}

// Builds the expected bytes from the fake server's reply documents, so replies are compared byte
// for byte. An encode error is recorded as a non-fatal failure, and whatever bytes came back are
// still returned.
std::string Encoded(const bson::Document& document) {
  auto [bytes, err] = document.Encode();
  EXPECT_EQ(err, nullptr);
  return bytes;
}

// Expected entries of Sent(), in the fake session's text form: the database, then the command
// document with typed values. The regular and full serverStatus commands differ only by the oplog
// field.
const char kIsMaster[] = R"(admin { "isMaster": int32 1 })";
const char kReplSetGetStatus[] = R"(admin { "replSetGetStatus": int32 1 })";
const char kRegularServerStatus[] = R"(admin { "serverStatus": int32 1, "tcmalloc": int32 1 })";
const char kFullServerStatus[] = R"(admin { "serverStatus": int32 1, "oplog": int32 1, "tcmalloc": int32 1 })";
const char kOplogRsStats[] = R"(local { "collstats": string "oplog.rs" })";
const char kOplogMainStats[] = R"(local { "collstats": string "oplog.$main" })";
// These three are queries rather than commands: namespace, filter, optional projection and n. The
// first and last oplog.$main entries are read by $natural order 1 and -1, with n -1 and only ts
// projected.
const char kSources[] = R"(local.sources {} n 0)";
const char kFirstMainEntry[] =
    R"(local.oplog.$main { "$query": {}, "$orderby": { "$natural": int32 1 } } projection { "ts": int32 1 } n -1)";
const char kLastMainEntry[] =
    R"(local.oplog.$main { "$query": {}, "$orderby": { "$natural": int32 -1 } } projection { "ts": int32 1 } n -1)";

// Takes the preset by value and overrides both the version text and the version array. The two
// must agree, because the lock-percent checks below follow the array.
FakeServerPreset WithVersion(FakeServerPreset preset, std::string version, std::vector<int32_t> array) {
  preset.version = std::move(version);
  preset.version_array = std::move(array);
  return preset;
}

// Fixture with one fake host, a session to it and a capturing log appender. Every test calls Start
// before Collect, and some tests call Start again in a loop to reopen the session with another
// preset.
class StatusMetricsCollectTest : public ::testing::Test {
 protected:
  // Closes the session even when a test stops early.
  // TheBuildInformationOutlivesTheContextItCameFrom also closes it earlier, inside the test.
  void TearDown() override { session_.Close(); }

  // types ends up in Host.Types.Codes. std::nullopt leaves the codes unset, while an empty vector
  // sets an empty list, and the stand-alone case relies on that difference. Because the ASSERT
  // sits in a void helper, a failed open only returns from Start, not from the test.
  void Start(const FakeServerPreset& preset, std::optional<std::vector<int64_t>> types = std::nullopt) {
    preset_ = preset;
    vantrel::Error err = session_.Open(preset, [&](Host& host) { host.Types.Codes = types; });
    ASSERT_EQ(err, nullptr) << MessageOf(err);
  }

  // Builds a fresh collectable on each call, with a new empty Host and the fixture logger. It
  // checks that the interval for the session's record is 10000, then collects over the session's
  // context. The payload is downcast, so a payload of another type comes back as null next to err.
  vantrel::Result<std::shared_ptr<MetricsStatus>> Collect() {
    SerialMetricsStatusCollectable collectable(std::make_shared<Host>(), logger_);
    EXPECT_EQ(collectable.Interval(session_.record), 10000);
    auto [payload, err] = collectable.Collect(session_.context);
    return {std::dynamic_pointer_cast<MetricsStatus>(payload), err};
  }

  // Every command and query the fake host received through the session, in order.
  std::vector<std::string> Sent() const { return session_.Sent(); }
  // The fake host's address. The fake builds it into its replies, so every expected reply must be
  // built with the same value.
  std::string Self() const { return fake_.Address(); }

  // Keeps only Warn-level records, in the order they were logged. Records at other levels never
  // count as warnings.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> warnings;
    for (const vantrel::LogPtr& record : log_->records()) {
      if (record->Level == vantrel::Level::Warn) warnings.push_back(record->Message());
    }
    return warnings;
  }

  // Order matters here: fake_ refers into server_, and session_ is built on fake_. This relies on
  // members being initialized in declaration order.
  testsupport::FakeDbServer server_;
  testsupport::FakeDbHost& fake_ = server_.AddHost();
  testsupport::FakeHostSession session_{fake_};
  FakeServerPreset preset_;
  // log_ is declared before logger_ because logger_ is constructed with it.
  std::shared_ptr<testsupport::CapturingAppender> log_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("metrics.status.collector-test", {log_});
};

// One kind of server. sent is the exact sequence the collector must send, and serverStatus is the
// command document the fake echoes in its reply. The four flags say which of the optional parts
// must be present in the status.
struct KindCase {
  std::string name;
  FakeServerPreset preset;
  std::optional<std::vector<int64_t>> types;
  std::vector<std::string> sent;
  // The serverStatus command the reply answers.
  bson::Document serverStatus;
  // replStatus expects ReplStatus bytes, rsStats the collstats reply of the oplog collection,
  // oplogWindow the first and last ts values, and sources the slave's sources.
  bool replStatus = false;
  bool rsStats = false;
  bool oplogWindow = false;
  bool sources = false;
};

// The fields are aggregate-initialized by position, in declaration order. For example, "primary"
// sends isMaster, replSetGetStatus, the full serverStatus and collstats of oplog.rs, and sets
// replStatus and rsStats. "arbiter" drops the collstats step and uses the regular serverStatus. A
// master typed {1} sends only isMaster and the full serverStatus. A master typed
// kMasterSlaveMaster adds collstats of oplog.$main, and at 2.4.14 it also adds the two oplog entry
// queries.
std::vector<KindCase> KindCases() {
  const bson::Document regular{{"serverStatus", int32_t{1}}, {"tcmalloc", int32_t{1}}};
  const bson::Document full{{"serverStatus", int32_t{1}}, {"oplog", int32_t{1}}, {"tcmalloc", int32_t{1}}};
  // A version-2.4.14 master. Only this version among the master cases also reads the oplog ends by
  // query.
  const FakeServerPreset oldMaster = WithVersion(PresetFor(FakeServerKind::kMaster), "2.4.14", {2, 4, 14, 0});
  return {
      {"stand-alone master, not typed master/slave", PresetFor(FakeServerKind::kStandalone), std::vector<int64_t>{},
       {kIsMaster, kFullServerStatus}, full},
      {"primary", PresetFor(FakeServerKind::kPrimary), std::nullopt,
       {kIsMaster, kReplSetGetStatus, kFullServerStatus, kOplogRsStats}, full, true, true},
      {"secondary", PresetFor(FakeServerKind::kSecondary), std::nullopt,
       {kIsMaster, kReplSetGetStatus, kFullServerStatus, kOplogRsStats}, full, true, true},
      {"arbiter", PresetFor(FakeServerKind::kArbiter), std::nullopt,
       {kIsMaster, kReplSetGetStatus, kRegularServerStatus}, regular, true},
      {"initial sync", PresetFor(FakeServerKind::kInitialSync), std::nullopt,
       {kIsMaster, kReplSetGetStatus, kRegularServerStatus, kOplogRsStats}, regular, true, true},
      {"router", PresetFor(FakeServerKind::kRouter), std::nullopt, {kIsMaster, kFullServerStatus}, full},
      {"config server", PresetFor(FakeServerKind::kConfigServer), std::nullopt, {kIsMaster, kFullServerStatus}, full},
      {"master 2.6", PresetFor(FakeServerKind::kMaster), std::vector<int64_t>{kMasterSlaveMaster},
       {kIsMaster, kFullServerStatus, kOplogMainStats}, full, false, true},
      {"master 2.4", oldMaster, std::vector<int64_t>{kMasterSlaveMaster},
       {kIsMaster, kFullServerStatus, kOplogMainStats, kFirstMainEntry, kLastMainEntry}, full, false, true, true},
      {"master not typed master/slave", PresetFor(FakeServerKind::kMaster), std::vector<int64_t>{1},
       {kIsMaster, kFullServerStatus}, full},
      {"slave", PresetFor(FakeServerKind::kSlave), std::vector<int64_t>{kHostTypeSlave},
       {kIsMaster, kRegularServerStatus, kSources}, regular, false, false, false, true},
  };
}

class StatusMetricsKindTest : public StatusMetricsCollectTest, public ::testing::WithParamInterface<KindCase> {};

// Checks that the sequence sent is exact and that the host fields come from the fake address. Each
// reply must be kept as received. Parts the kind doesn't ask for must be empty: "" bytes, empty
// window ends and no sources. The normal path must log no warnings.
TEST_P(StatusMetricsKindTest, SendsTheKindsCommandsAndKeepsEveryReplyAsReceived) {
  const KindCase& c = GetParam();
  Start(c.preset, c.types);
  auto [status, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Sent(), c.sent);

  EXPECT_EQ(status->hostnameAndPort, "127.0.0.1:" + std::to_string(fake_.Port()));
  EXPECT_EQ(status->hostname, "127.0.0.1");
  EXPECT_EQ(status->port, fake_.Port());
  ASSERT_NE(status->buildInfo, nullptr);
  EXPECT_EQ(status->buildInfo->VersionArray, c.preset.version_array);
  // IsMaster is held as a parsed document and compared to the fake's document. The other replies
  // are compared as raw bytes.
  EXPECT_EQ(status->IsMaster, testsupport::fakedb::IsMasterReply(c.preset, Self()));
  EXPECT_EQ(status->ServerStatus.bytes(),
            Encoded(testsupport::fakedb::ServerStatusReply(c.preset, Self(), c.serverStatus)));
  EXPECT_EQ(status->ReplStatus.bytes(),
            c.replStatus ? Encoded(testsupport::fakedb::ReplSetGetStatusReply(c.preset, Self())) : "");
  // The oplog collection the fake uses for this preset, so the same check covers both oplog.rs and
  // oplog.$main.
  const std::string oplog = testsupport::fakedb::OplogCollection(c.preset);
  EXPECT_EQ(status->OplogStats.RsStats.bytes(),
            c.rsStats ? Encoded(testsupport::fakedb::CollStatsReply(c.preset, "local", oplog)) : "");
  // For the window, Start must be a BSON timestamp. It must equal the ts of the fake's first oplog
  // entry, and End the ts of its last.
  if (c.oplogWindow) {
    const std::vector<bson::Document> entries = testsupport::fakedb::OplogEntries(c.preset);
    EXPECT_EQ(status->OplogStats.Start.kind, bson::Kind::kTimestamp);
    EXPECT_EQ(bson::Value::FromRaw(status->OplogStats.Start).value, *entries.front().Find("ts"));
    EXPECT_EQ(bson::Value::FromRaw(status->OplogStats.End).value, *entries.back().Find("ts"));
  } else {
    EXPECT_TRUE(status->OplogStats.Start.IsEmpty());
    EXPECT_TRUE(status->OplogStats.End.IsEmpty());
  }
  EXPECT_EQ(status->sources, c.sources ? testsupport::fakedb::SlaveSources(c.preset) : std::vector<bson::Document>{});
  EXPECT_FALSE(status->Empty());
  EXPECT_TRUE(Warnings().empty());
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_'. For example, "master 2.6" becomes "master_2_6". The cast to unsigned char keeps
// isalnum defined for negative char values.
INSTANTIATE_TEST_SUITE_P(Kinds, StatusMetricsKindTest, ::testing::ValuesIn(KindCases()),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Replaces the fake's isMaster reply so that arbiterOnly is the int32 1 rather than a boolean. The
// collector still runs the secondary's full sequence, including collstats of oplog.rs, rather than
// the arbiter's shorter one.
TEST_F(StatusMetricsCollectTest, AnArbiterOnlyThatIsNoBooleanCountsAsNoArbiter) {
  FakeServerPreset preset = PresetFor(FakeServerKind::kSecondary);
  Start(preset);
  fake_.SetHandler("isMaster", [preset, self = Self()](const std::string&, const bson::Document&) {
    bson::Document reply = testsupport::fakedb::IsMasterReply(preset, self);
    reply.Set("arbiterOnly", int32_t{1});
    return reply;
  });
  auto [status, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  EXPECT_EQ(Sent(), (std::vector<std::string>{kIsMaster, kReplSetGetStatus, kFullServerStatus, kOplogRsStats}));
}

// When the local.sources query fails with code 13, the collection still succeeds. The sources stay
// empty, serverStatus is kept, and exactly one warning is logged that carries the server's error
// text after the fixed prefix.
TEST_F(StatusMetricsCollectTest, ASlaveThatMayNotReadItsSourcesGoesOnWithAWarning) {
  Start(PresetFor(FakeServerKind::kSlave), std::vector<int64_t>{kHostTypeSlave});
  fake_.FailQueries("local", "sources", "not authorized on local to execute command { find: \"sources\" }", 13);
  auto [status, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->sources.empty());
  EXPECT_FALSE(status->ServerStatus.IsEmpty());
  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Could not read local.sources for slave but will continue on. Err: "))
      << warnings[0];
  EXPECT_NE(warnings[0].find("not authorized on local"), std::string::npos) << warnings[0];
  // The record's Prefix is the name handed to DefaultLogger in the fixture.
  EXPECT_EQ(log_->records()[0]->Prefix, "metrics.status.collector-test");
}

struct FailureCase {
  std::string name;
  FakeServerPreset preset;
  std::optional<std::vector<int64_t>> types;
  // Spoils the host; the collection must then fail with a message that starts so.
  std::function<void(testsupport::FakeDbHost&)> spoil;
  std::string message;
};

// failCommand makes the named command answer with the failure text "spoilt <name>" and code 2.
// That is why every failing message must both start with its step's text and contain "spoilt". A
// failing collstats gives different texts for a primary and for a master typed master/slave. A
// sources failure with code 11600 fails the whole collection, unlike the code-13 failure in the
// warning test.
std::vector<FailureCase> FailureCases() {
  const FakeServerPreset primary = PresetFor(FakeServerKind::kPrimary);
  const FakeServerPreset master = PresetFor(FakeServerKind::kMaster);
  const FakeServerPreset slave = PresetFor(FakeServerKind::kSlave);
  const auto failCommand = [](std::string name) {
    return [name](testsupport::FakeDbHost& host) { host.SetReply(name, FakeReply::Failure("spoilt " + name, 2)); };
  };
  return {
      {"isMaster", primary, std::nullopt, failCommand("isMaster"), "Failure on isMaster command: Err: "},
      {"replSetGetStatus", primary, std::nullopt, failCommand("replSetGetStatus"),
       "Failure on replSetGetStatus command: Err: "},
      {"serverStatus", primary, std::nullopt, failCommand("serverStatus"), "Failure on serverStatus command: Err: "},
      {"oplog.rs", primary, std::nullopt, failCommand("collstats"), "Failure collecting oplog collection stats: Err: "},
      {"oplog.$main", master, std::vector<int64_t>{kMasterSlaveMaster}, failCommand("collstats"),
       "Failure collecting oplog.$main collection stats: Err: "},
      {"sources", slave, std::vector<int64_t>{kHostTypeSlave},
       [](testsupport::FakeDbHost& host) { host.FailQueries("local", "sources", "spoilt sources", 11600); },
       "Failure reading master/slave sources: Err: "},
  };
}

// One fixture serves every case, so replies are cleared and the session is restarted each time;
// otherwise an earlier spoiler would carry over. A failing step must give a null status and a
// StackError, and must log no warnings. A fatal ASSERT stops the remaining cases.
TEST_F(StatusMetricsCollectTest, EveryFailingStepFailsTheCollectionWithItsOwnText) {
  for (const FailureCase& c : FailureCases()) {
    SCOPED_TRACE(c.name);
    fake_.ClearReplies();
    Start(c.preset, c.types);
    c.spoil(fake_);
    auto [status, err] = Collect();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(status, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr) << err->Error();
    EXPECT_TRUE(MessageOf(err).starts_with(c.message)) << MessageOf(err);
    EXPECT_NE(MessageOf(err).find("spoilt"), std::string::npos) << MessageOf(err);
    EXPECT_TRUE(Warnings().empty());
  }
}

// FailQueries spoils only the queries on oplog.$main. Both queries are still sent and the
// collection succeeds, but the window ends stay empty. The collstats command is unaffected, so
// RsStats is still kept.
TEST_F(StatusMetricsCollectTest, UnreadableOplogEndsOfAnOldMasterAreLeftOut) {
  Start(WithVersion(PresetFor(FakeServerKind::kMaster), "2.4.14", {2, 4, 14, 0}),
        std::vector<int64_t>{kMasterSlaveMaster});
  fake_.FailQueries("local", "oplog.$main", "spoilt oplog", 13);
  auto [status, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{kIsMaster, kFullServerStatus, kOplogMainStats, kFirstMainEntry, kLastMainEntry}));
  EXPECT_TRUE(status->OplogStats.Start.IsEmpty());
  EXPECT_TRUE(status->OplogStats.End.IsEmpty());
  EXPECT_FALSE(status->OplogStats.RsStats.IsEmpty());
}

// The body of a batch of this one status, decoded independently; the status's one section, inflated.
testsupport::BsonDocument PostedStatus(MetricsStatus& status, testsupport::BsonDocument* body = nullptr) {
  // Takes a status through the posting path. PrePackage produces its one compressed section, which
  // is wrapped in a batch of one with the status's host fields, packaged and decoded by the test
  // decoder. A compression count of 1 shows that PrePackage does the only compressing. On any
  // mismatch the helper records a failure with the decoded body and returns an empty document.
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [section, err] = status.PrePackage(marshaler, compressor);
  EXPECT_EQ(err, nullptr) << MessageOf(err);
  MetricsStatusBatch batch{status.hostnameAndPort, status.hostname, status.port, {section}};
  auto [bytes, packageErr] = batch.Package(marshaler, compressor);
  EXPECT_EQ(packageErr, nullptr) << MessageOf(packageErr);
  EXPECT_EQ(compressor.compresses, 1) << "the batch compresses nothing of its own";
  auto [decoded, decodeErr] = testsupport::DecodeBody(bytes);
  // gtest evaluates a streamed message only when its assertion fails, so decodeErr is dereferenced
  // only when it isn't null.
  EXPECT_EQ(decodeErr, nullptr) << decodeErr->Error();
  EXPECT_EQ(decoded.Kind, testsupport::BodyKind::Plain);
  if (body) *body = decoded.Document;
  const testsupport::BsonElement* statuses =
      decoded.Document.HostPath(status.hostnameAndPort, "statuses");
  // The section must be the only element of statuses, and the decoder must have inflated it.
  if (statuses == nullptr || statuses->Children.Elements.size() != 1 || !statuses->Children.Elements[0].Inflated) {
    ADD_FAILURE() << decoded.Document.Describe();
    return {};
  }
  return statuses->Children.Elements[0].InflatedDocument;
}

// Every type byte in a document, at any depth.
void CollectTypes(const testsupport::BsonDocument& document, std::set<uint8_t>& types) {
  for (const testsupport::BsonElement& element : document.Elements) {
    types.insert(element.Type);
    CollectTypes(element.Children, types);
  }
}

TEST_F(StatusMetricsCollectTest, AStatusTravelsInItsHostsSectionWithEveryReplyByteForByte) {
  Start(PresetFor(FakeServerKind::kPrimary));
  auto [status, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  // The reply bytes are copied before posting because preparing can move data out of the status,
  // as the slave-sources test shows for the sources.
  const std::string serverStatus = status->ServerStatus.bytes();
  const std::string replStatus = status->ReplStatus.bytes();
  const std::string rsStats = status->OplogStats.RsStats.bytes();

  testsupport::BsonDocument body;
  const testsupport::BsonDocument posted = PostedStatus(*status, &body);
  // The body holds only "hosts". The host section holds host, port as an int32, and statuses,
  // whose element carries binary subtype 0.
  EXPECT_EQ(body.Names(), std::vector<std::string>{"hosts"});
  const testsupport::BsonElement* section = body.HostPath(status->hostnameAndPort);
  ASSERT_NE(section, nullptr) << body.Describe();
  EXPECT_EQ(section->Children.Names(), (std::vector<std::string>{"host", "port", "statuses"}));
  EXPECT_EQ(section->Children.Find("host")->Data, "127.0.0.1");
  EXPECT_EQ(section->Children.Find("port")->Type, testsupport::bsontype::kInt32);
  EXPECT_EQ(section->Children.Find("port")->Int32(), fake_.Port());
  EXPECT_EQ(section->Children.Find("statuses")->Children.Elements[0].Subtype, 0);

  // For a primary the posted document has exactly these four fields in this order, and oplog holds
  // only rsStats. Every reply is byte-equal to what was collected.
  EXPECT_EQ(posted.Names(), (std::vector<std::string>{"isMaster", "serverStatus", "replStatus", "oplog"}));
  EXPECT_EQ(posted.Find("isMaster")->Raw, Encoded(testsupport::fakedb::IsMasterReply(preset_, Self())));
  EXPECT_EQ(posted.Find("serverStatus")->Raw, serverStatus);
  EXPECT_EQ(posted.Find("replStatus")->Raw, replStatus);
  EXPECT_EQ(posted.Path("oplog")->Children.Names(), std::vector<std::string>{"rsStats"});
  EXPECT_EQ(posted.Path("oplog.rsStats")->Raw, rsStats);

  // serverStatus must keep int32, int64, double, datetime, timestamp and decimal128 elements.
  // Posting must not widen or convert any of these types.
  std::set<uint8_t> types;
  CollectTypes(posted.Find("serverStatus")->Children, types);
  for (uint8_t type : {testsupport::bsontype::kInt32, testsupport::bsontype::kInt64, testsupport::bsontype::kDouble,
                       testsupport::bsontype::kDateTime, testsupport::bsontype::kTimestamp,
                       testsupport::bsontype::kDecimal128}) {
    EXPECT_EQ(types.count(type), 1u) << "type " << static_cast<int>(type);
  }
}

TEST_F(StatusMetricsCollectTest, OnlyServersThatReportRecordStatsInFullGetThemCutDown) {
  const struct {
    std::string version;
    std::vector<int32_t> array;
    bool reduced;
  } cases[] = {
      {"2.1.1", {2, 1, 1, 0}, false}, {"2.1.2", {2, 1, 2, 0}, true},  {"2.4.14", {2, 4, 14, 0}, true},
      {"2.6.11", {2, 6, 11, 0}, true}, {"2.7.0", {2, 7, 0, 0}, false}, {"2.8.0", {2, 8, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Start(WithVersion(PresetFor(FakeServerKind::kStandalone), c.version, c.array));
    auto [status, err] = Collect();
    ASSERT_EQ(err, nullptr) << MessageOf(err);
    EXPECT_EQ(status->HasLockPercent(), c.reduced);
    auto [original, parseErr] = testsupport::ParseBson(status->ServerStatus.bytes());
    ASSERT_EQ(parseErr, nullptr);
    ASSERT_NE(original.Find("recordStats"), nullptr) << "servers before 3.0 report recordStats";
    ASSERT_GT(original.Find("recordStats")->Children.Elements.size(), 2u);

    const testsupport::BsonDocument posted = PostedStatus(*status).Find("serverStatus")->Children;
    if (!c.reduced) {
      EXPECT_EQ(posted.Describe(), original.Describe());
      continue;
    }
    // A reduced recordStats keeps just these two figures, with the values the fake reports.
    EXPECT_EQ(posted.Path("recordStats")->Children.Describe(),
              R"({ "accessesNotInMemory": int32 2841, "pageFaultExceptionsThrown": int32 17 })");
    // Every other element exactly as the server sent it, type and bytes.
    ASSERT_EQ(posted.Elements.size(), original.Elements.size());
    // Equal sizes plus this position-by-position walk show that recordStats stays in place. Every
    // other element keeps its name, type and raw bytes.
    for (size_t i = 0; i < original.Elements.size(); ++i) {
      if (original.Elements[i].Name == "recordStats") continue;
      EXPECT_EQ(posted.Elements[i].Name, original.Elements[i].Name);
      EXPECT_EQ(posted.Elements[i].Type, original.Elements[i].Type) << original.Elements[i].Name;
      EXPECT_EQ(posted.Elements[i].Raw, original.Elements[i].Raw) << original.Elements[i].Name;
    }
  }
}

// With pageFaultExceptionsThrown removed from the fake's reply, the reduced recordStats still
// lists both names, and the missing figure is posted as null.
TEST_F(StatusMetricsCollectTest, AMissingRecordStatsFigureIsPostedAsNull) {
  const FakeServerPreset preset = WithVersion(PresetFor(FakeServerKind::kStandalone), "2.4.14", {2, 4, 14, 0});
  Start(preset);
  fake_.SetHandler("serverStatus", [preset, self = Self()](const std::string&, const bson::Document& command) {
    bson::Document reply = testsupport::fakedb::ServerStatusReply(preset, self, command);
    reply.Find("recordStats")->AsDocument()->Remove("pageFaultExceptionsThrown");
    return reply;
  });
  auto [status, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  EXPECT_EQ(PostedStatus(*status).Path("serverStatus.recordStats")->Children.Describe(),
            R"({ "accessesNotInMemory": int32 2841, "pageFaultExceptionsThrown": null })");
}

// HasLockPercent and the reduction still work after the session closes, because they read the
// buildInfo held by the status itself.
TEST_F(StatusMetricsCollectTest, TheBuildInformationOutlivesTheContextItCameFrom) {
  Start(WithVersion(PresetFor(FakeServerKind::kStandalone), "2.6.11", {2, 6, 11, 0}));
  auto [status, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  // The collector closes and forgets its context when it stops, possibly before the consumer gets to the status.
  session_.Close();
  EXPECT_TRUE(status->HasLockPercent());
  EXPECT_EQ(PostedStatus(*status).Path("serverStatus.recordStats")->Children.Names(),
            (std::vector<std::string>{"accessesNotInMemory", "pageFaultExceptionsThrown"}));
}

// A slave's sources are posted under oplog.sources, keyed by host. Here the only key is the
// preset's master, and its value is byte-equal to the fake's first source document.
TEST_F(StatusMetricsCollectTest, ASlavesSourcesArePostedByHost) {
  Start(PresetFor(FakeServerKind::kSlave), std::vector<int64_t>{kHostTypeSlave});
  auto [status, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  const testsupport::BsonDocument posted = PostedStatus(*status);
  EXPECT_TRUE(status->sources.empty()) << "preparing moves the sources into the oplog figures";
  const testsupport::BsonElement* sources = posted.Path("oplog.sources");
  ASSERT_NE(sources, nullptr) << posted.Describe();
  EXPECT_EQ(sources->Children.Names(), std::vector<std::string>{preset_.master});
  EXPECT_EQ(sources->Children.Elements[0].Raw, Encoded(testsupport::fakedb::SlaveSources(preset_)[0]));
}

// Only sources whose host is a string are kept, so the int32 host and the source without a host
// are dropped. The second "a:1" entry (n 5) replaces the first, which leaves two entries in the
// result.
TEST(StatusMetricsSourcesTest, SourcesAreKeyedByTheirTextHostTheLaterWinning) {
  const std::vector<bson::Document> sources = {
      bson::Document{{"host", "a:1"}, {"n", int32_t{1}}},
      bson::Document{{"host", int32_t{7}}, {"n", int32_t{2}}},
      bson::Document{{"n", int32_t{3}}},
      bson::Document{{"host", "b:1"}, {"n", int32_t{4}}},
      bson::Document{{"host", "a:1"}, {"n", int32_t{5}}},
  };
  const std::map<std::string, bson::Document> byHost = KeySourcesByHost(sources);
  ASSERT_EQ(byHost.size(), 2u);
  EXPECT_EQ(byHost.at("a:1"), sources[4]);
  EXPECT_EQ(byHost.at("b:1"), sources[3]);
}

// HasLockPercent is false when there is no build info. Otherwise it goes by the leading version
// numbers, accepting arrays of three or four elements: {2,1,1} is false, {2,1,2} and {2,6,9,0} are
// true, and {2,7,0} and {3,0,7,0} are false. The trace prints the array length.
TEST(StatusMetricsLockPercentTest, FollowsTheVersionOfTheBuildInformation) {
  const struct {
    std::optional<std::vector<int32_t>> version;
    bool expected;
  } cases[] = {
      {std::nullopt, false},         {std::vector<int32_t>{2, 1, 1}, false}, {std::vector<int32_t>{2, 1, 2}, true},
      {std::vector<int32_t>{2, 6, 9, 0}, true}, {std::vector<int32_t>{2, 7, 0}, false},
      {std::vector<int32_t>{3, 0, 7, 0}, false},
  };
  for (const auto& c : cases) {
    MetricsStatus status;
    if (c.version) {
      vexo::BuildInfo info;
      info.VersionArray = *c.version;
      status.buildInfo = std::make_shared<const vexo::BuildInfo>(info);
    }
    EXPECT_EQ(status.HasLockPercent(), c.expected) << (c.version ? c.version->size() : 0);
  }
}

// A status with fixed host fields and a 2.6.11 build info, which falls inside the lock-percent
// range. serverStatus takes the given bytes without any check.
MetricsStatus StatusWith(std::string serverStatus) {
  MetricsStatus status;
  status.hostnameAndPort = "db1:24500";
  status.hostname = "db1";
  status.port = 24500;
  vexo::BuildInfo info;
  info.VersionArray = {2, 6, 11, 0};
  status.buildInfo = std::make_shared<const vexo::BuildInfo>(info);
  status.ServerStatus = bson::RawDocument(std::move(serverStatus));
  return status;
}

// When the serverStatus bytes don't parse as a document, PrePackage fails with the serverStatus
// packaging text. It returns an empty section and never reaches the compressor. Package fails the
// same way and returns an empty body.
TEST(StatusMetricsPrepareTest, AServerStatusThatIsNoDocumentFailsPackaging) {
  MetricsStatus status = StatusWith(std::string("\x07\x00\x00\x00\x10x", 6));
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [section, err] = status.PrePackage(marshaler, compressor);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(section.IsEmpty());
  EXPECT_TRUE(MessageOf(err).starts_with("Failure packaging serverStatus entry: Err: ")) << MessageOf(err);
  EXPECT_EQ(compressor.compresses, 0);

  auto [body, packageErr] = status.Package(marshaler, compressor);
  EXPECT_NE(packageErr, nullptr);
  EXPECT_TRUE(body.empty());
}

// Setting IsMaster alone still leaves the status empty.
TEST(StatusMetricsPrepareTest, EmptinessLooksAtTheThreeReplies) {
  MetricsStatus status;
  status.IsMaster = bson::Document{{"ismaster", true}};
  EXPECT_TRUE(status.Empty());
  status.OplogStats.RsStats = bson::RawDocument(Encoded(bson::Document{}));
  EXPECT_FALSE(status.Empty()) << "the 5-byte {} is a reply";
}

// Package on a single status gives the batch body shape. The one section holds only serverStatus
// because the status's other replies are empty. The status and an empty batch must both post to
// the settings' status-metrics URL, which is built from the base address and GroupId.
TEST(StatusMetricsPrepareTest, ASingleStatusPackagesAsABatchOfOne) {
  MetricsStatus status = StatusWith(Encoded(bson::Document{{"uptime", 1.5}}));
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [body, err] = status.Package(marshaler, compressor);
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  auto [decoded, decodeErr] = testsupport::DecodeBody(body);
  ASSERT_EQ(decodeErr, nullptr);
  const testsupport::BsonElement* section = decoded.Document.Path("hosts.db1:24500");
  ASSERT_NE(section, nullptr) << decoded.Document.Describe();
  EXPECT_EQ(section->Children.Names(), (std::vector<std::string>{"host", "port", "statuses"}));
  const testsupport::BsonElement* statuses = section->Children.Find("statuses");
  ASSERT_EQ(statuses->Children.Elements.size(), 1u);
  EXPECT_EQ(statuses->Children.Elements[0].InflatedDocument.Describe(), R"({ "serverStatus": { "uptime": double 1.5 } })");
  AgentParams params;
  params.GroupId = "g1";
  const ConsumerSettings settings = NewConsumerSettings(params, "https://central.example");
  EXPECT_EQ(status.Url(settings), settings.StatusMetricsUrl());
  EXPECT_EQ(MetricsStatusBatch{}.Url(settings), settings.StatusMetricsUrl());
  EXPECT_TRUE(settings.StatusMetricsUrl().starts_with("https://central.example/ping/v2/g1/metrics/status?"));
}

// With no sections, the body leaves statuses out but keeps host and port. Packaging again with one
// deflated section neither consumes nor shrinks PrePackaged, so the reserved capacity survives. A
// failing marshaler's own error is returned, with an empty body and the batch left unchanged.
TEST(StatusMetricsBatchTest, AnEmptyBatchLeavesStatusesOutAndPackagingLeavesTheBatchAsItWas) {
  MetricsStatusBatch batch{"db1:24500", "db1", 24500, {}};
  batch.PrePackaged.reserve(kMetricsStatusBatchSize);
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [empty, err] = batch.Package(marshaler, compressor);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(testsupport::DecodeBody(empty).value.Document.Describe(),
            R"({ "hosts": { "db1:24500": { "host": string "db1", "port": int32 24500 } } })");

  batch.PrePackaged.push_back(bson::Binary{0, testsupport::Deflate(Encoded(bson::Document{{"a", int32_t{1}}}))});
  auto [body, bodyErr] = batch.Package(marshaler, compressor);
  ASSERT_EQ(bodyErr, nullptr);
  EXPECT_EQ(batch.PrePackaged.size(), 1u);
  EXPECT_GE(batch.PrePackaged.capacity(), kMetricsStatusBatchSize);

  testsupport::FakeMarshaler failing(1);
  auto [nothing, failure] = batch.Package(failing, compressor);
  EXPECT_EQ(failure, failing.failure());
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(batch.PrePackaged.size(), 1u);
}

// The library's command builders are decoded by the test parser and must match the command
// documents listed at the top, without the database name.
TEST(StatusMetricsCommandsTest, AreTheDocumentsTheServerExpects) {
  EXPECT_EQ(Describe(isMasterCommand().bytes()), R"({ "isMaster": int32 1 })");
  EXPECT_EQ(Describe(replSetGetStatusCommand().bytes()), R"({ "replSetGetStatus": int32 1 })");
  EXPECT_EQ(Describe(regularServerStatusCommand().bytes()), R"({ "serverStatus": int32 1, "tcmalloc": int32 1 })");
  EXPECT_EQ(Describe(fullServerStatusCommand().bytes()),
            R"({ "serverStatus": int32 1, "oplog": int32 1, "tcmalloc": int32 1 })");
}

}  // namespace
}  // namespace components
