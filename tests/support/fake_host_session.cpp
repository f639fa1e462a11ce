/*
 * Opens a real session holder and context against a fake database host and turns what the host
 * then receives into one line per request, so tests can compare text. Open builds the host record,
 * starts the holder and takes a context. It then clears the fake's requests and notes its
 * accepted-connection count. Sent checks that this count has not changed and describes every
 * request recorded since. Close releases the context before the holder, and runs before each Open
 * and on destruction.
 */
#include "tests/support/fake_host_session.h"

#include <gtest/gtest.h>

#include "monitoring-agent/components/settings/settings.h"
#include "tests/support/body_decoder.h"

namespace testsupport {

namespace {

// A parse error is shown in angle brackets where the document would be, so a malformed request
// still yields a line.
std::string DescribeDocument(const std::string& bytes) {
  auto [document, err] = ParseBson(bytes);
  return err ? "<" + err->Error() + ">" : document.Describe();
}

}  // namespace

std::string DescribeRequest(const FakeRequest& request) {
  // Commands carry no collection, projection or return count, so only the database and the
  // document are shown.
  if (request.IsCommand()) return request.database + " " + DescribeDocument(request.document.bytes());
  std::string text = request.database + "." + request.collection + " " + DescribeDocument(request.document.bytes());
  if (!request.projection.IsEmpty()) text += " projection " + DescribeDocument(request.projection.bytes());
  return text + " n " + std::to_string(request.number_to_return);
}

vantrel::Error FakeHostSession::Open(const FakeServerPreset& preset,
                                     const std::function<void(components::Host&)>& shape) {
  // Closing first lets a session be reopened with another preset while the previous holder and
  // context are released.
  Close();
  fake_.ActAs(preset);
  auto host = std::make_shared<components::Host>();
  host->Hostname = "127.0.0.1";
  host->Port = fake_.Port();
  auto intervals = std::make_shared<components::Intervals>();
  intervals->Metrics = 10000;
  intervals->Chunks = 10000;
  host->Intervals = intervals;
  if (shape) shape(*host);
  record = host;
  auto settings = std::make_shared<components::Settings>();
  settings->rawSettings["dialTimeout"] = "60s";
  auto [started, startErr] = components::NewCopyingSessionHolder(record, settings);
  if (startErr) return startErr;
  holder = std::move(started);
  auto [fresh, err] = holder->GetContext(true);
  if (err) return err;
  context = fresh;
  // Requests made while the holder and context were set up are forgotten here, and the connection
  // count is captured, so Sent sees only what is sent afterwards.
  fake_.ClearRequests();
  connections_ = fake_.AcceptedConnections();
  return nullptr;
}

void FakeHostSession::Close() {
  if (context) context->Close();
  context.reset();
  if (holder) holder->Close();
  holder.reset();
}

std::vector<std::string> FakeHostSession::Sent() const {
  EXPECT_EQ(fake_.AcceptedConnections(), connections_) << "a connection was made during the collection";
  std::vector<std::string> sent;
  for (const FakeRequest& request : fake_.Requests()) sent.push_back(DescribeRequest(request));
  return sent;
}

}  // namespace testsupport
