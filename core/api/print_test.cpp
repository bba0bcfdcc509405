/*
 * Drives the printing endpoints from request to printed bytes: a request mostly goes straight into
 * a server's handler, and what a fake spooler or fake network printer received is compared with
 * what was asked. The PrintEndpoints fixture builds server, job service and spooler anew for a
 * test, and DocumentEndpoints starts them again with two roles for receipts, labels and previews.
 * A job is accepted before it is printed, so tests poll until it shows up, and pause briefly
 * before they claim that nothing was printed. Tests outside the fixtures cover a server without
 * printing, a small memory budget, printers reached by address, and nearly exhausted I/O threads.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/api/server.h"
#include "core/api/testing/running_server.h"
#include "core/compose/testing/escpos_reader.h"
#include "core/printing/jobs.h"
#include "core/printing/testing/fake_spooler.h"
#include "core/rawport/testing/fake_printer.h"
#include "plugins/clinic/clinic.h"
#include "plugins/printers/queue_device.h"

namespace korvex::api {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The origin that requests carry unless a test passes another; a test that swaps in a foreign one
// expects 403 for the same body.
constexpr const char* kPage = "http://localhost:3000";

// Sets the name alone and leaves the other fields at their defaults, because the name is what ties
// a role to its queue.
platform::PrintQueue queue(std::string name)
{
    platform::PrintQueue q;
    q.Name = std::move(name);
    return q;
}

// The printing endpoints behind the gate, over a fake spooler with the
// receipt role on "Bon-Drucker" and, unless a test sets it, no label role.
class PrintEndpoints : public ::testing::Test {
protected:
    // The role's queue must be among the queues given to the spooler: a job for a queue that is
    // not listed is refused with 424. "Office" is listed but belongs to no role, so tests can tell
    // a missing queue from one that is not configured.
    PrintEndpoints()
    {
        printing::Roles roles;
        roles.Receipt.emplace();
        roles.Receipt->Queue = "Bon-Drucker";
        start(roles, {queue("Bon-Drucker"), queue("Office")});
    }

    // Replaces the whole setup, so a derived fixture or a test can call it again with other roles.
    // Pointers into the previous spooler or server must not be kept across the call.
    void start(const printing::Roles& roles, std::vector<platform::PrintQueue> queues)
    {
        // The old server goes first, before the spooler it was built over is replaced.
        server_.reset();
        spooler_ = std::make_shared<printing::testing::FakeSpooler>(std::move(queues));
        Config config = testing::TestConfig({});
        // The job service and the fixture share one spooler, which is how a test can hold a queue,
        // change the list or read the printed jobs behind the server's back.
        config.Printing = std::make_shared<printing::Jobs>(spooler_, roles);
        server_ = Server::New(std::move(config));
    }

    // Calls the server's handler in the test's own thread, without a socket, and returns the
    // finished reply. A null origin or content type leaves that header out altogether, which is a
    // different case from an empty one.
    Reply send(http::verb method, std::string target, std::string body = {}, const char* origin = kPage,
               const char* contentType = "application/json")
    {
        // 11 is the HTTP version, 1.1, in the form the message type takes it.
        Request request{http::RequestMessage(method, target, 11, std::move(body)), plugin::Context::Background()};
        request.Message.set(http::field::host, "127.0.0.1:8765");
        if (origin)
            request.Message.set(http::field::origin, origin);
        if (contentType)
            request.Message.set(http::field::content_type, contentType);
        Reply reply;
        server_->Handler()(reply, request);
        return reply;
    }

    // Builds the body of a raw print request. The data must already be base64, and the fixed name
    // "Receipt" is what the spooler later shows as the document's name.
    static std::string job(const std::string& printer, const std::string& jobId, const std::string& data)
    {
        return nlohmann::json{{"printer", printer}, {"jobId", jobId}, {"data", data}, {"name", "Receipt"}}.dump();
    }

    // Declared before the server, so it is destroyed after it.
    std::shared_ptr<printing::testing::FakeSpooler> spooler_;
    std::shared_ptr<Server> server_;
};

// One table runs the refusals in the order a request meets them: the admission rules on the
// headers, then the body's shape, the job id, the data, and last the role. A row has to be valid
// in the earlier respects, or an earlier refusal would hide the one it is for.
TEST_F(PrintEndpoints, EachRefusalHasItsStatusAndCode)
{
    // 524288 / 3 is 174762 in whole numbers, so this is 174763 groups of four characters. Without
    // padding they decode to 524289 bytes, one more than the limit, and the size is refused before
    // anything is decoded.
    const std::string big((512 * 1024 / 3 + 1) * 4, 'A'); // 512 KiB + 1 to 3 bytes
    struct Case {
        const char* what;
        std::string body;
        const char* origin;
        const char* contentType;
        http::status status;
        const char* code;
    };
    // The 4001 numbers in the array pass the limit of 64 values for a raw print request, so the
    // parse fails as a whole. The handler then finds no members and answers "bad-request", though
    // the three it needs are there.
    std::string zeros; // a valid request but for thousands of values more
    for (int i = 0; i < 4000; ++i)
        zeros += "0,";
    const Case cases[] = {
        {"no origin", job("receipt", "a", "eA=="), nullptr, "application/json", http::status::forbidden, "no-origin"},
        {"not JSON", job("receipt", "a", "eA=="), kPage, "text/plain", http::status::unsupported_media_type,
         "not-json"},
        {"no type", job("receipt", "a", "eA=="), kPage, nullptr, http::status::unsupported_media_type, "not-json"},
        {"bad body", "{\"printer\": \"receipt\"", kPage, "application/json", http::status::bad_request, "bad-request"},
        {"data not text", R"({"printer": "receipt", "jobId": "a", "data": 5})", kPage, "application/json",
         http::status::bad_request, "bad-request"},
        {"many values", R"({"printer": "receipt", "jobId": "a", "data": "eA==", "x": [)" + zeros + "0]}", kPage,
         "application/json", http::status::bad_request, "bad-request"},
        {"bad id", job("receipt", "a b", "eA=="), kPage, "application/json", http::status::bad_request, "bad-job-id"},
        // Its address would be cleaned to another one: its state never read.
        {"id .", job("receipt", ".", "eA=="), kPage, "application/json", http::status::bad_request, "bad-job-id"},
        {"id ..", job("receipt", "..", "eA=="), kPage, "application/json", http::status::bad_request, "bad-job-id"},
        {"bad base64", job("receipt", "a", "eA="), kPage, "application/json", http::status::bad_request, "bad-data"},
        {"no bytes", job("receipt", "a", ""), kPage, "application/json", http::status::bad_request, "bad-data"},
        {"too large", job("receipt", "a", big), kPage, "application/json", http::status::payload_too_large,
         "too-large"},
        {"role without printer", job("label", "a", "eA=="), kPage, "application/json", http::status::conflict,
         "not-configured"},
        {"queue of no role", job("Office", "a", "eA=="), kPage, "application/json", http::status::conflict,
         "not-configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows with a null origin or content type reach the handler without that header; the other
        // rows differ in the body.
        Reply reply = send(http::verb::post, "/api/print", c.body, c.origin, c.contentType);
        EXPECT_EQ(reply.result(), c.status);
        EXPECT_EQ(reply[http::field::content_type], "application/json");
        // A refusal has the same JSON shape whether the admission rules or the print handler sent
        // it, so one set of checks serves the whole table.
        auto body = nlohmann::json::parse(reply.body());
        EXPECT_EQ(body["status"], "error");
        EXPECT_EQ(body["code"], c.code);
        EXPECT_FALSE(body["message"].get<std::string>().empty());
    }
    // A refused origin is the gate's.
    EXPECT_EQ(send(http::verb::post, "/api/print", job("receipt", "a", "eA=="), "https://evil.example").result(),
              http::status::forbidden);
    // The path exists for POST, so the answer is 405 and not 404.
    EXPECT_EQ(send(http::verb::get, "/api/print").result(), http::status::method_not_allowed);
    // A job's address is cleaned before it is routed, which is why no job
    // may be called "." or "..": it would be asked for at another address.
    Reply dots = send(http::verb::get, "/api/print/jobs/..", {}, kPage, nullptr);
    EXPECT_EQ(dots.result(), http::status::moved_permanently);
    EXPECT_EQ(dots[http::field::location], "/api/print");
    // Printing happens after the reply, so an empty list checked at once would prove little. The
    // pause gives a job queued by mistake time to reach the spooler.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(spooler_->Jobs().empty());
}

// Follows one job id through its life: accepted with 202, polled until printed, then sent again
// and answered with 200 and no second printing.
TEST_F(PrintEndpoints, AJobIsAcceptedOnceAndItsStateRead)
{
    // The data decodes to the five bytes 1B 40 0A 48 69, which the reply's byte count and the
    // spooled data are checked against below. The content type in mixed case and with a charset
    // must still count as JSON.
    Reply first = send(http::verb::post, "/api/print", job("receipt", "visit-7", "G0AKSGk="), kPage,
                       "Application/JSON; charset=utf-8");
    ASSERT_EQ(first.result(), http::status::accepted) << first.body();
    auto body = nlohmann::json::parse(first.body());
    EXPECT_EQ(body["repeated"], false);
    EXPECT_EQ(body["job"]["jobId"], "visit-7");
    EXPECT_EQ(body["job"]["queue"], "Bon-Drucker");
    EXPECT_EQ(body["job"]["bytes"], 5);

    // Starts as null. Indexing a null JSON value that is not const turns it into an object with
    // null members, so the first loop test simply finds no state yet.
    nlohmann::json state;
    // Polls for up to 500 times 10 ms, five seconds, and ends as soon as the job is printed. A
    // failed job would run the loop out and then fail the check after it.
    for (int i = 0; i < 500 && state["job"]["state"] != "printed"; ++i) {
        std::this_thread::sleep_for(10ms);
        Reply r = send(http::verb::get, "/api/print/jobs/visit-7", {}, kPage, nullptr);
        ASSERT_EQ(r.result(), http::status::ok);
        state = nlohmann::json::parse(r.body());
    }
    EXPECT_EQ(state["job"]["state"], "printed");
    // The spooler's own number for the job, which the endpoint gives as null until there is one.
    EXPECT_EQ(state["job"]["spoolerJobId"], 1);
    EXPECT_TRUE(state["job"]["error"].is_null());

    // The repeat names the printer by its queue instead of its role and carries other data, one
    // byte "x". The job id alone decides that it is a repeat, so the new data is dropped and the
    // first job's bytes stay the only ones printed.
    Reply again = send(http::verb::post, "/api/print", job("Bon-Drucker", "visit-7", "eA=="));
    EXPECT_EQ(again.result(), http::status::ok);
    EXPECT_EQ(nlohmann::json::parse(again.body())["repeated"], true);
    // Has to stop the test if it fails, since the next lines read element 0.
    ASSERT_EQ(spooler_->Jobs().size(), 1u);
    // The escape for 0A ends at "H", which is no hex digit; a letter from A to F there would have
    // been read as part of the escape.
    EXPECT_EQ(spooler_->Jobs()[0].Data, std::string("\x1B\x40\x0AHi"));
    EXPECT_EQ(spooler_->Jobs()[0].DocumentName, "Receipt");

    // Reading a job's state needs neither an origin nor a content type, unlike sending one.
    Reply unknown = send(http::verb::get, "/api/print/jobs/visit-8", {}, nullptr, nullptr);
    EXPECT_EQ(unknown.result(), http::status::not_found);
    EXPECT_EQ(nlohmann::json::parse(unknown.body())["code"], "unknown-job");
}

// A name goes to the spooler as the job's IPP name, which holds 255 bytes;
// a longer one would fail the job there, after the page was told 202.
TEST_F(PrintEndpoints, AJobsNameFitsTheSpooler)
{
    // Like job(), but with a name of the test's choice and one byte of data, so that nothing but
    // the name can cause a refusal.
    const auto named = [](const std::string& jobId, const std::string& name) {
        return nlohmann::json{{"printer", "receipt"}, {"jobId", jobId}, {"data", "eA=="}, {"name", name}}.dump();
    };
    // The limit counts bytes and not characters: 253 + 2 is 255 bytes in 254 characters, exactly
    // the longest name allowed.
    const std::string fits = std::string(253, 'n') + "\xC3\xA9"; // 255 bytes, the last character two
    Reply ok = send(http::verb::post, "/api/print", named("n-1", fits));
    ASSERT_EQ(ok.result(), http::status::accepted) << ok.body();
    // 256 is the first size over the limit. The far larger one must get the same answer, with its
    // own size in the message.
    for (const std::size_t size : {256u, 100u * 1024}) {
        Reply refused = send(http::verb::post, "/api/print", named("n-2", std::string(size, 'n')));
        EXPECT_EQ(refused.result(), http::status::bad_request);
        auto body = nlohmann::json::parse(refused.body());
        EXPECT_EQ(body["code"], "bad-request");
        EXPECT_EQ(body["message"], "\"name\" is at most 255 bytes; it has " + std::to_string(size));
    }
    // The pause serves both ways: the accepted job has time to arrive, and so would a refused one
    // that had slipped through. The count of one then rules out the job id "n-2".
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(spooler_->Jobs().size(), 1u);
    // The name must arrive whole, with its last two-byte character not cut in half.
    EXPECT_EQ(spooler_->Jobs()[0].DocumentName, fits);
}

TEST_F(PrintEndpoints, QueuesAndRolesAreListed)
{
    // The listing is open to a request without an origin.
    Reply reply = send(http::verb::get, "/api/printers", {}, nullptr, nullptr);
    ASSERT_EQ(reply.result(), http::status::ok);
    auto body = nlohmann::json::parse(reply.body());
    ASSERT_EQ(body["queues"].size(), 2u);
    EXPECT_EQ(body["queues"][0]["name"], "Bon-Drucker");
    EXPECT_EQ(body["roles"]["receipt"]["queue"], "Bon-Drucker");
    // Worked out for the reply by looking for the role's queue name among the listed queues; it is
    // not a stored setting.
    EXPECT_EQ(body["roles"]["receipt"]["exists"], true);
    EXPECT_EQ(body["roles"]["receipt"]["language"], "escpos");
    // A role without a printer is still named in the reply, with null as its value, so a page can
    // tell the two roles apart without guessing.
    EXPECT_TRUE(body["roles"]["label"].is_null());

    // A queue gone since start: listed afresh, and a job for it refused.
    spooler_->SetQueues({queue("Office")});
    // The role keeps its queue name when the queue disappears; only "exists" changes.
    body = nlohmann::json::parse(send(http::verb::get, "/api/printers", {}, nullptr, nullptr).body());
    EXPECT_EQ(body["roles"]["receipt"]["exists"], false);
    Reply missing = send(http::verb::post, "/api/print", job("receipt", "b", "eA=="));
    // 424 means that the role is set up but its queue is gone, while 409 would mean that no
    // printer is set up for it.
    EXPECT_EQ(missing.result(), http::status::failed_dependency);
    EXPECT_EQ(nlohmann::json::parse(missing.body())["code"], "queue-missing");
}

TEST_F(PrintEndpoints, AFullQueueSaysWhenToTryAgain)
{
    // A held queue lets a job enter the spooler but not finish, so the jobs behind it pile up and
    // the limit is reached without a race against the printing.
    spooler_->Hold("Bon-Drucker", true);
    for (int i = 0; i < 17; ++i) { // one inside the spooler, sixteen waiting
        std::string id = "j";
        id += std::to_string(i); // "j" + to_string(i) trips mingw g++ 12's -Wrestrict (a known false alarm)
        ASSERT_EQ(send(http::verb::post, "/api/print", job("receipt", id, "eA==")).result(), http::status::accepted);
        // Only the first job is waited for, up to five seconds, until it is inside the spooler.
        // Otherwise it could still take one of the sixteen waiting places, and the seventeenth
        // job, "j16", would be refused too early.
        for (int wait = 0; i == 0 && spooler_->Begun() == 0 && wait < 1000; ++wait)
            std::this_thread::sleep_for(5ms);
    }
    Reply full = send(http::verb::post, "/api/print", job("receipt", "j17", "eA=="));
    // The refusal is already in hand, so letting the queue go cannot change it, and the seventeen
    // accepted jobs are free to finish.
    spooler_->Hold("Bon-Drucker", false);
    EXPECT_EQ(full.result(), http::status::service_unavailable);
    // Among the printing errors that share one mapping in the handlers, a full queue is the one
    // that adds this header, because trying again later can help.
    EXPECT_EQ(full[http::field::retry_after], "5");
    EXPECT_EQ(nlohmann::json::parse(full.body())["code"], "queue-full");
}

// A 58 mm receipt printer on PC850 and a 50 x 30 mm ZPL label printer.
class DocumentEndpoints : public PrintEndpoints {
protected:
    // The base constructor has already started a server with the receipt role alone; the call to
    // start() at the end replaces it.
    DocumentEndpoints()
    {
        printing::Roles roles;
        roles.Receipt.emplace();
        roles.Receipt->Queue = "Bon-Drucker";
        // 384 dots is the width that the refusals about bar codes and QR codes, the columns of the
        // test page and the preview's size are worked out from.
        roles.Receipt->PaperWidthDots = 384;
        roles.Receipt->Table = compose::CodeTable::PC850;
        // The number the printer itself uses for the table. It is sent in the composed bytes,
        // where the receipt test finds it as 02, while the table above decides how the text is
        // encoded.
        roles.Receipt->CodeTableNumber = 2;
        roles.Label.emplace();
        // A new role does not start as a label, so the kind has to be set here, whereas the
        // receipt role above can leave it out.
        roles.Label->Kind = printing::RoleKind::Label;
        roles.Label->Queue = "Etiketten";
        roles.Label->Lang = printing::Language::Zpl;
        start(roles, {queue("Bon-Drucker"), queue("Office"), queue("Etiketten")});
    }

    // Waits up to five seconds for the given number of jobs and returns the data of the last. It
    // returns an empty string when there are too few, and also when there are too many, so a
    // surplus job fails the caller's comparison.
    std::string printed(std::size_t jobs)
    {
        for (int wait = 0; spooler_->Jobs().size() < jobs && wait < 1000; ++wait)
            std::this_thread::sleep_for(5ms);
        return spooler_->Jobs().size() == jobs ? spooler_->Jobs().back().Data : std::string();
    }
};

TEST_F(DocumentEndpoints, EachRefusalNamesTheFault)
{
    // Too large only once composed: each of the 1000 lines gives 600 characters and a line feed,
    // 601000 bytes, and the printer's setup at the start adds 5. That makes the 601005 bytes in
    // the expected message, over the 524288 allowed.
    std::string huge = R"({"jobId": "big", "lines": [)";
    for (int i = 0; i < 1000; ++i)
        huge += std::string(i ? "," : "") + R"({"text": ")" + std::string(600, 'x') + "\"}";
    huge += "]}";
    struct Case {
        const char* target;
        std::string body;
        http::status status;
        const char* code;
        const char* message;
    };
    // The messages are compared word for word, numbers included, so a change of wording or of the
    // layout arithmetic shows here. For example, the QR code of 41 modules needs 410 dots at size
    // 10 but 369 at size 9, and the paper has 384.
    const Case cases[] = {
        {"/api/print/receipt", R"({"jobId": "a", "lines": [{"text": "a", "colour": "red", "font": 1}]})",
         http::status::bad_request, "bad-document", R"(lines[0]: unknown keys "colour", "font")"},
        {"/api/print/receipt", R"({"jobId": "a", "lines": [{"text": "a"}], "copies": 2})", http::status::bad_request,
         "bad-document", R"(document: unknown key "copies")"},
        {"/api/print/receipt", R"({"lines": [{"text": "a"}]})", http::status::bad_request, "bad-job-id",
         R"("jobId" is needed: 1 to 64 letters, digits, '.', '_' or '-')"},
        {"/api/print/receipt", R"({"jobId": "a", "printer": "label", "lines": [{"text": "a"}]})",
         http::status::conflict, "wrong-language", "the label printer takes zpl; this document is printed in escpos"},
        {"/api/print/receipt", R"({"jobId": "a", "printer": "Office", "lines": [{"text": "a"}]})",
         http::status::conflict, "not-configured", R"("Office" is neither a printer role nor the queue of one)"},
        {"/api/print/receipt", R"({"jobId": "a", "lines": [{"barcode": "0123456789012345"}]})",
         http::status::bad_request, "bad-document",
         "lines[0].barcode: 16 characters are too wide for the paper; at most 14 fit"},
        {"/api/print/receipt", R"({"jobId": "a", "lines": [{"qr": ")" + std::string(2000, 'x') + R"(", "ecc": "H"}]})",
         http::status::bad_request, "bad-document",
         "lines[0].qr: 2000 bytes do not fit a QR code at level H, which holds 1273 at most"},
        {"/api/print/receipt", R"({"jobId": "a", "lines": [{"qr": ")" + std::string(100, 'x') + R"(", "size": 10}]})",
         http::status::bad_request, "bad-document",
         "lines[0].qr: the QR code would be 410 dots wide (41 modules at size 10) on paper 384 dots wide; at most size "
         "9 fits"},
        {"/api/print/receipt", huge, http::status::payload_too_large, "too-large",
         "the job has 601005 bytes, more than the 524288 allowed"},
        {"/api/print/label", R"({"jobId": "a", "items": [{"barcode": "P-0001234567890", "x": 2, "y": 1}]})",
         http::status::bad_request, "bad-document",
         "items[0] (barcode) falls off the label: its right edge would be at 52 mm, the label is 50 mm wide"},
        {"/api/print/label", R"({"jobId": "a", "items": [{"text": "a", "x": 1, "y": 29, "size": 3}]})",
         http::status::bad_request, "bad-document",
         "items[0] (text) falls off the label: its bottom edge would be at 32 mm, the label is 30 mm high"},
        {"/api/print/label", R"({"jobId": "a", "items": [{"qr": "a", "x": 1, "y": 1, "ecc": "H"}]})",
         http::status::bad_request, "bad-document", R"(items[0]: unknown key "ecc")"},
        {"/api/print/label", R"({"jobId": "a", "printer": "receipt", "items": [{"qr": "a", "x": 1, "y": 1}]})",
         http::status::conflict, "wrong-language",
         "the receipt printer takes escpos; this document is printed in zpl or tspl"},
        {"/api/print/label", R"({"jobId": "a b", "items": [{"qr": "a", "x": 1, "y": 1}]})", http::status::bad_request,
         "bad-job-id", R"("jobId" is needed: 1 to 64 letters, digits, '.', '_' or '-')"},
        {"/api/print/receipt", R"({"jobId": "..", "lines": [{"text": "a"}]})", http::status::bad_request, "bad-job-id",
         R"("jobId" is needed: 1 to 64 letters, digits, '.', '_' or '-')"},
        {"/api/print/label", "{\"jobId\": ", http::status::bad_request, "bad-document",
         "the document is not valid JSON"},
    };
    // The handler checks in a fixed order: the document, the job id, the role, the composing, and
    // last the job's size and queue. A row is therefore faultless up to the step it is about.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Reply reply = send(http::verb::post, c.target, c.body);
        EXPECT_EQ(reply.result(), c.status);
        auto body = nlohmann::json::parse(reply.body());
        EXPECT_EQ(body["status"], "error");
        EXPECT_EQ(body["code"], c.code);
        EXPECT_EQ(body["message"], c.message);
    }
    // The same admission as a raw job.
    EXPECT_EQ(send(http::verb::post, "/api/print/label", "{}", kPage, "text/plain").result(),
              http::status::unsupported_media_type);
    // The empty object would itself be refused with 400, for want of a job id at the latest. The
    // 403 here thus shows that the origin is judged before the document is.
    EXPECT_EQ(send(http::verb::post, "/api/print/receipt", "{}", nullptr).result(), http::status::forbidden);
    EXPECT_EQ(send(http::verb::get, "/api/print/receipt").result(), http::status::method_not_allowed);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(spooler_->Jobs().empty());
}

// Sends one receipt with accents, a drawer pulse and a cut, and compares the printed bytes one for
// one.
TEST_F(DocumentEndpoints, AReceiptIsComposedInTheRolesTableAndCountsWhatItCannotHold)
{
    const std::string doc =
        R"({"jobId": "r-1", "lines": [{"text": "José Müller 5€"}, {"drawer": 5}, {"cut": "full"}]})";
    Reply first = send(http::verb::post, "/api/print/receipt", doc);
    ASSERT_EQ(first.result(), http::status::accepted) << first.body();
    auto body = nlohmann::json::parse(first.body());
    EXPECT_EQ(body["replaced"], 1); // PC850 has no euro sign
    EXPECT_EQ(body["repeated"], false);
    EXPECT_EQ(body["job"]["queue"], "Bon-Drucker");
    // The suffix makes this a std::string of full length; a plain literal would end at the zero
    // byte that closes the cut command. Its 29 bytes are 5 of setup, 15 of text with the line
    // feed, 5 for the drawer and 4 for the cut. The euro sign appears as "?", the one replaced
    // character counted above.
    const std::string want = "\x1b@\x1bt\x02Jos\x82 M\x81ller 5?\n\x1bp\x01\x32\x64\x1dVA\x00"s;
    // The byte count in the reply is that of the composed job, not of the JSON document sent.
    EXPECT_EQ(body["job"]["bytes"], want.size());
    EXPECT_EQ(printed(1), want);

    Reply again = send(http::verb::post, "/api/print/receipt", doc);
    EXPECT_EQ(again.result(), http::status::ok);
    // The document is composed again for the repeat, but the known job id keeps it from being
    // printed.
    EXPECT_EQ(nlohmann::json::parse(again.body())["repeated"], true);
    // A job id is one id space: a raw job under it prints nothing either.
    EXPECT_EQ(send(http::verb::post, "/api/print", job("receipt", "r-1", "eA==")).result(), http::status::ok);
    std::this_thread::sleep_for(20ms);
    // Three requests went out under one job id, and one job was printed.
    EXPECT_EQ(spooler_->Jobs().size(), 1u);
}

TEST_F(DocumentEndpoints, ALabelIsComposedForTheRolesStock)
{
    // The label is addressed by its queue's name, which finds the same role as "label" would.
    Reply reply = send(http::verb::post, "/api/print/label",
                       R"({"jobId": "l-1", "printer": "Etiketten", "copies": 2,
                           "items": [{"text": "Ali ^FS", "x": 2, "y": 2, "size": 3}]})");
    ASSERT_EQ(reply.result(), http::status::accepted) << reply.body();
    // Present even when it is zero, since a composed job reports the count; a raw job's reply
    // leaves it out.
    EXPECT_EQ(nlohmann::json::parse(reply.body())["replaced"], 0);
    const auto data = printed(1);
    // The stock is 50 x 30 mm at 8 dots per mm, hence 400 and 240; the position of 2 mm becomes 16
    // dots and the size of 3 mm becomes 24. The caret in the text is sent as its hex code 5E, so
    // that "^FS" prints as text and does not end the field. The two copies become one job with a
    // count of 2.
    EXPECT_EQ(std::string(data.begin(), data.end()),
              "^XA\n^CI28\n^PW400\n^LL240\n^FO16,16^A0N,24,24^FH\\^FDAli \\5EFS^FS\n^PQ2\n^XZ\n");
    EXPECT_EQ(spooler_->Jobs().back().Queue, "Etiketten");
}

// Runs both device tests against the two roles and reads the pages back from the spooler.
TEST_F(DocumentEndpoints, TheDeviceTestsPrintRealTestPagesOnRealPrinters)
{
    Reply reply = send(http::verb::get, "/api/devices/test-print", {}, nullptr, nullptr);
    ASSERT_EQ(reply.result(), http::status::ok);
    auto body = nlohmann::json::parse(reply.body());
    EXPECT_EQ(body["status"], "ok") << reply.body();
    EXPECT_EQ(body["message"], "Thermal receipt test print succeeded");
    EXPECT_EQ(body["data"], "PRINT_SUCCESS");
    EXPECT_EQ(body["details"]["queue"], "Bon-Drucker");
    // The page's reply reports the final state, so the endpoint answered only after the spooler
    // had taken the job.
    EXPECT_EQ(body["details"]["status"], "printed");
    EXPECT_EQ(body["details"]["replaced"], "0");
    const auto receipt = printed(1);
    // Turns the printed bytes back into readable lines, so the checks below speak of text and
    // layout instead of command bytes. The reader must be told the same code table as the role's,
    // or the accents would come out wrong.
    const auto transcript =
        compose::testing::ReadEscPos(std::string(receipt.begin(), receipt.end()), compose::CodeTable::PC850);
    ASSERT_GE(transcript.size(), 9u);
    EXPECT_EQ(transcript[0], "[table 2]");
    EXPECT_EQ(transcript[1], "[center bold 2x2] Korvex Clinic Bridge");
    // 384 dots at 12 dots a character give the 32 columns, with the label at the left edge and the
    // value at the right.
    EXPECT_EQ(transcript[7], "Printer              Bon-Drucker"); // 32 characters on 58 mm paper
    EXPECT_EQ(transcript[8], "Code table                 pc850");
    // Every accented letter of PC850, as the printer will show them.
    EXPECT_EQ(transcript[9], "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜøØáíóúñÑÁÂÀãÃðÐÊËÈıÍÎÏÌÓßÔÒõÕþÞÚÛÙýÝ");
    EXPECT_EQ(transcript[11], "[center qr size 6 ecc M] http://127.0.0.1:8765/status");
    EXPECT_EQ(transcript.back(), "[cut partial]");

    // The same kind of test page asked for by POST, where the receipt's used GET; both are
    // answered without an origin.
    reply = send(http::verb::post, "/api/devices/test-barcode", {}, nullptr, nullptr);
    body = nlohmann::json::parse(reply.body());
    EXPECT_EQ(body["status"], "ok") << reply.body();
    EXPECT_EQ(body["data"], "LABEL_PRINT_SUCCESS");
    EXPECT_EQ(body["details"]["queue"], "Etiketten");
    // The receipt was the first job, so the label is the second; asking for two also fails if a
    // page was printed twice.
    const auto label = printed(2);
    const std::string zpl(label.begin(), label.end());
    EXPECT_NE(zpl.find("^FDKorvex Clinic Bridge^FS"), std::string::npos) << zpl;
    EXPECT_NE(zpl.find("^BCN,64,Y,N,N^FH\\^FDV"), std::string::npos) << zpl;
    // At 8 dots per mm the position 268,80 is 33.5 mm from the left and 10 mm from the top.
    EXPECT_NE(zpl.find("^FO268,80^BQN,2,4^FH\\^FDMA,http://127.0.0.1:8765/status^FS"), std::string::npos) << zpl;
}

TEST_F(PrintEndpoints, OneTestPagePerRoleIsOnItsWayAtATime)
{
    // The first page waits for the spooler, which holds it; a second one
    // meanwhile is answered at once, and the first is answered as soon as
    // the spooler takes it.
    spooler_->Hold("Bon-Drucker", true);
    // Written by the thread below and therefore not read before the join. It is declared first so
    // that the thread, destroyed before it, never writes to a reply that is gone.
    Reply first;
    // The call blocks until the page is printed, so it needs a thread of its own while this one
    // sends the second request.
    std::jthread waiting([&] { first = send(http::verb::get, "/api/devices/test-print", {}, nullptr, nullptr); });
    for (int wait = 0; spooler_->Begun() == 0 && wait < 1000; ++wait)
        std::this_thread::sleep_for(5ms);
    // Proves that the first page is inside the spooler; without that the second request might be
    // the one to get through.
    ASSERT_EQ(spooler_->Begun(), 1);
    auto second = nlohmann::json::parse(send(http::verb::get, "/api/devices/test-print", {}, nullptr, nullptr).body());
    EXPECT_EQ(second["status"], "error");
    EXPECT_NE(second["message"].get<std::string>().find("on its way already"), std::string::npos) << second;
    spooler_->Hold("Bon-Drucker", false);
    waiting.join();
    auto body = nlohmann::json::parse(first.body());
    EXPECT_EQ(body["status"], "ok") << first.body();
    EXPECT_EQ(body["details"]["status"], "printed") << first.body();
    // One page was printed, so the second request was turned away and not merely put off.
    EXPECT_EQ(spooler_->Jobs().size(), 1u);
}

// A PNG's width and height, from its header chunk.
std::pair<int, int> pngSize(const std::string& png)
{
    // A PNG starts with an 8-byte signature, then 4 bytes of length and 4 of chunk name, which
    // puts the width at 16 and the height at 20, ending at 24. Anything else, such as a JSON
    // refusal, gives 0 by 0 and fails the size check. The comparison skips the first byte, which
    // is no letter.
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0)
        return {0, 0};
    // Reads four bytes, the highest first: 00 00 01 80 gives 256 + 128 = 384. The casts matter,
    // because a plain char may be signed, and 80 would then become negative and set the upper
    // bits.
    const auto at = [&](std::size_t i) {
        return static_cast<int>(static_cast<unsigned char>(png[i]) << 24 |
                                static_cast<unsigned char>(png[i + 1]) << 16 |
                                static_cast<unsigned char>(png[i + 2]) << 8 | static_cast<unsigned char>(png[i + 3]));
    };
    return {at(16), at(20)};
}

// Sends the same document to the printing address and to its preview, and wants status and body to
// be equal, then checks the refusals that only a preview has.
TEST_F(DocumentEndpoints, APreviewIsRefusedWhereAPrintIsAndNeverPrints)
{
    // Tests that the preview applies the job's size limit too, which it does on the composed
    // bytes, before it draws.
    std::string huge = R"({"jobId": "big", "lines": [)";
    for (int i = 0; i < 1000; ++i)
        huge += std::string(i ? "," : "") + R"({"text": ")" + std::string(600, 'x') + "\"}";
    huge += "]}";
    // What printing refuses, the preview refuses with the same answer.
    const std::pair<const char*, std::string> refused[] = {
        {"receipt", R"({"jobId": "a", "lines": [{"text": "a", "colour": "red"}]})"},
        {"receipt", R"({"jobId": "a", "printer": "label", "lines": [{"text": "a"}]})"},
        {"receipt", R"({"jobId": "a", "printer": "Office", "lines": [{"text": "a"}]})"},
        {"receipt", R"({"jobId": "a", "lines": [{"barcode": "0123456789012345"}]})"},
        {"receipt", R"({"jobId": "a b", "lines": [{"text": "a"}]})"},
        {"receipt", huge},
        {"label", R"({"jobId": "a", "items": [{"barcode": "P-0001234567890", "x": 2, "y": 1}]})"},
        {"label", R"({"jobId": "a", "printer": "receipt", "items": [{"qr": "a", "x": 1, "y": 1}]})"},
        {"label", "{\"jobId\": "},
    };
    for (const auto& [kind, doc] : refused) {
        // Cut short because one of the documents is over 600000 bytes long.
        SCOPED_TRACE(doc.substr(0, 80));
        const std::string target = "/api/print/"s + kind;
        Reply print = send(http::verb::post, target, doc);
        Reply preview = send(http::verb::post, target + "/preview", doc);
        // Guards the comparison below: if printing took the document, two equal answers would say
        // nothing about refusals.
        EXPECT_NE(print.result(), http::status::accepted);
        EXPECT_EQ(preview.result(), print.result());
        EXPECT_EQ(preview.body(), print.body());
    }
    // The printer's settings in the request: read by the roles file's rules,
    // and a misspelt member is refused rather than passed over.
    const std::pair<std::string, std::string> settings[] = {
        {R"({"lines": [{"text": "a"}], "paper": {"codeTable": "pc999"}})",
         R"(paper: unknown code table "pc999" (pc437, pc850, pc858, wpc1252 or utf8))"},
        {R"({"lines": [{"text": "a"}], "paper": {"paperWidth": 576}})", R"(paper: unknown member "paperWidth")"},
        {R"({"lines": [{"text": "a"}], "paper": {"paperWidthDots": 5000}})",
         R"(paper: "paperWidthDots" must be a whole number from 8 to 4096)"},
        {R"({"lines": [{"text": "a"}], "paper": 576})", "paper: must be an object"},
    };
    // These documents have no job id and are otherwise valid, so the settings are what is refused.
    // The handler takes "paper" out of the document before reading it, or it would be refused as
    // an unknown key instead.
    for (const auto& [doc, message] : settings) {
        Reply reply = send(http::verb::post, "/api/print/receipt/preview", doc);
        EXPECT_EQ(reply.result(), http::status::bad_request);
        auto body = nlohmann::json::parse(reply.body());
        EXPECT_EQ(body["code"], "bad-settings");
        EXPECT_EQ(body["message"], message);
    }
    // The setting is valid by itself, so it is not "bad-settings". Applied over the label role it
    // gives a printer of the wrong language, and composing the label then fails with 409 as it
    // does for printing.
    Reply wrong = send(http::verb::post, "/api/print/label/preview",
                       R"({"items": [{"qr": "a", "x": 1, "y": 1}], "label": {"language": "escpos"}})");
    EXPECT_EQ(wrong.result(), http::status::conflict);
    // The admission rules hold for a preview as well, although it prints nothing.
    EXPECT_EQ(send(http::verb::post, "/api/print/receipt/preview", "{}", nullptr).result(), http::status::forbidden);
    EXPECT_EQ(send(http::verb::get, "/api/print/label/preview").result(), http::status::method_not_allowed);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(spooler_->Jobs().empty());
}

TEST_F(DocumentEndpoints, APreviewIsDrawnForTheRolesPrinterOrTheOneTheRequestNames)
{
    struct Case {
        const char* target;
        std::string body;
        std::pair<int, int> size;
    };
    // One line of text is 30 dots high and a feed of 2 adds 60, giving 90. On the label, 100 x 50
    // mm at 12 dots per mm gives 1200 by 600. Settings in a request change a copy of the role, so
    // they do not carry over to the next request.
    const Case cases[] = {
        // The role's 58 mm paper; a jobId is not needed for a preview.
        {"/api/print/receipt/preview", R"({"lines": [{"text": "José"}, {"feed": 2}]})", {384, 30 + 60}},
        {"/api/print/receipt/preview", R"({"lines": [{"text": "José"}], "paper": {"paperWidthDots": 576}})", {576, 30}},
        {"/api/print/label/preview", R"({"jobId": "l", "items": [{"qr": "a", "x": 1, "y": 1}]})", {400, 240}},
        {"/api/print/label/preview",
         R"({"items": [{"qr": "a", "x": 1, "y": 1}], "label": {"widthMm": 100, "heightMm": 50, "dpmm": 12}})",
         {1200, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Reply reply = send(http::verb::post, c.target, c.body);
        ASSERT_EQ(reply.result(), http::status::ok) << reply.body();
        EXPECT_EQ(reply[http::field::content_type], "image/png");
        EXPECT_EQ(reply[http::field::cache_control], "no-store");
        // The size tells which width, height and resolution were used, without comparing the
        // picture itself.
        EXPECT_EQ(pngSize(reply.body()), c.size);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(spooler_->Jobs().empty());
}

TEST(PreviewEndpoints, WithoutPrintingAPreviewIsDrawnOnTheRolesFilesDefaults)
{
    // This configuration has no job service at all, so the handler builds the role from its
    // defaults when the document's printer is the name of a role.
    auto server = Server::New(testing::TestConfig({}));
    const auto send = [&](std::string target, std::string body) {
        Request request{http::RequestMessage(http::verb::post, target, 11, std::move(body)),
                        plugin::Context::Background()};
        request.Message.set(http::field::host, "127.0.0.1:8765");
        request.Message.set(http::field::origin, kPage);
        request.Message.set(http::field::content_type, "application/json");
        Reply reply;
        server->Handler()(reply, request);
        return reply;
    };
    // The document names no printer and is still drawn, as it then counts as meant for the receipt
    // role.
    Reply receipt = send("/api/print/receipt/preview", R"({"lines": [{"text": "a"}]})");
    EXPECT_EQ(receipt.result(), http::status::ok) << receipt.body();
    // The default receipt paper is 576 dots wide, not the 384 that the document fixture sets.
    EXPECT_EQ(pngSize(receipt.body()), std::pair(576, 30));
    Reply label = send("/api/print/label/preview", R"({"items": [{"text": "a", "x": 1, "y": 1}]})");
    EXPECT_EQ(pngSize(label.body()), std::pair(400, 240));
    // Without configured roles a queue's name leads nowhere, so the answer is the same 409 as for
    // a queue that belongs to no role.
    Reply unknown = send("/api/print/receipt/preview", R"({"printer": "Office", "lines": [{"text": "a"}]})");
    EXPECT_EQ(unknown.result(), http::status::conflict);
    EXPECT_EQ(nlohmann::json::parse(unknown.body())["code"], "not-configured");
}

// Over a real socket, with a budget of 1 MiB for all requests: a short
// receipt's preview fits it; a long one's PNG writing does not, and it is
// refused as a full budget refuses a body, to be tried again.
TEST(PreviewEndpoints, APreviewTakesItsMemoryFromTheRequestsBudget)
{
    http::Limits limits;
    limits.BufferedBytes = 1024 * 1024;
    // Port 0 lets the system choose a free one, which is known only once the server is listening.
    testing::Running running(testing::NewServer(0, std::make_shared<testing::Device>(), limits));
    const std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);
    // Opens a new connection for each request and asks for it to be closed. The length is the
    // body's size in bytes; a wrong one would leave the server waiting or cut the document short.
    // No reply at all becomes an empty string, which fails the checks on the first line.
    const auto post = [&](const std::string& body) {
        testing::Client client(port);
        client.Send("POST /api/print/receipt/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "s + kPage +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
        return client.ReadReply().value_or("");
    };
    const std::string small = post(R"({"lines": [{"text": "a"}]})");
    EXPECT_TRUE(small.starts_with("HTTP/1.1 200 OK\r\n")) << small.substr(0, 200);
    EXPECT_NE(small.find("Content-Type: image/png\r\n"), std::string::npos);
    // The room asked for before drawing depends on the paper's width, which is the same for both
    // receipts. The length counts once the picture exists, when its bits and the PNG's size are
    // asked for together, and 1000 lines of double height are too much then.
    std::string long_ = R"({"lines": [)";
    for (int i = 0; i < 1000; ++i)
        long_ += std::string(i ? "," : "") + R"({"text": "line", "height": 2})";
    long_ += "]}";
    const std::string refused = post(long_);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 200);
    EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos);
    EXPECT_NE(refused.find("\"code\":\"busy\""), std::string::npos);
    // What it held went back: a short one is drawn again.
    EXPECT_TRUE(post(R"({"lines": [{"text": "b"}]})").starts_with("HTTP/1.1 200 OK\r\n"));
}

// The fixture's server is replaced by one that has a label role and no receipt role, so one test
// sees both a failing page and a role that was never set.
TEST_F(PrintEndpoints, ATestPageThatCannotPrintSaysWhyAndAnUnsetRoleStaysSimulated)
{
    printing::Roles roles;
    roles.Label.emplace();
    roles.Label->Kind = printing::RoleKind::Label;
    roles.Label->Queue = "Etiketten";
    roles.Label->Lang = printing::Language::Tspl;
    roles.Label->HeightMm = 20; // too low for the test label's codes
    start(roles, {queue("Etiketten")});
    // The page fails while it is composed, before a job exists, so the reply carries the reason
    // from the layout check.
    auto body = nlohmann::json::parse(send(http::verb::get, "/api/devices/test-barcode", {}, nullptr, nullptr).body());
    EXPECT_EQ(body["status"], "error");
    EXPECT_EQ(body["message"], "Barcode label test print failed: items[2] (barcode) falls off the label: its bottom "
                               "edge would be at 21 mm, the label is 20 mm high");
    // Only "status" and "message": a page that made no job has no data or details to report.
    EXPECT_EQ(body.size(), 2u);

    // No receipt role: the registry's device answers, as without printing
    // (this server has none).
    EXPECT_EQ(send(http::verb::get, "/api/devices/test-print", {}, nullptr, nullptr).body(),
              "{\"message\":\"Thermal printer not found\",\"status\":\"error\"}\n");
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(spooler_->Jobs().empty());
}

// Network printers on loopback, each reached on its raw port: the receipt
// printer says its paper is out, the label printer never answers. What they
// say reaches the devices, /health and the jobs.
TEST(NetworkPrinters, WhatThePrinterSaysReachesTheDevicesAndTheJobs)
{
    using rawport::testing::Behaviour;
    // Three answer bytes, one for each of the three status questions that are checked further
    // down.
    rawport::testing::FakePrinter receiptPrinter(Behaviour::Answer, "\x1a\x32\x72");
    rawport::testing::FakePrinter labelPrinter(Behaviour::Silent);
    printing::Roles roles;
    roles.Receipt.emplace();
    // An address in place of a queue name makes the role print over the network, which is why the
    // job service below can do without a spooler.
    roles.Receipt->Address = receiptPrinter.Address();
    roles.Label.emplace();
    roles.Label->Kind = printing::RoleKind::Label;
    roles.Label->Address = labelPrinter.Address();
    roles.Label->Lang = printing::Language::Zpl;
    // The short periods make the printers' states show within the test's waiting time.
    auto jobs = std::make_shared<printing::Jobs>(nullptr, roles,
                                                 printing::JobsSettings{.PollPeriod = 10ms, .PrinterPeriod = 50ms},
                                                 rawport::NewTcpRawPort({200ms, 2000ms, 200ms}));
    auto thermal = clinic::NewThermalPrinter();
    auto labels = clinic::NewBarcodePrinter();
    const std::string thermalName(thermal->Name()), labelName(labels->Name());
    // The devices and the configuration share one job service, so the state that a device reports
    // and the jobs that the endpoint finds come from the same place.
    Config config =
        testing::TestConfig({std::make_shared<printers::QueueDevice>(thermal, jobs, printing::RoleKind::Receipt),
                             std::make_shared<printers::QueueDevice>(labels, jobs, printing::RoleKind::Label)});
    config.Printing = jobs;
    auto server = Server::New(std::move(config));
    auto get = [&](const std::string& target) {
        Request request{http::RequestMessage(http::verb::get, target, 11), plugin::Context::Background()};
        request.Message.set(http::field::host, "127.0.0.1:8765");
        request.Message.set(http::field::origin, kPage);
        Reply reply;
        server->Handler()(reply, request);
        return nlohmann::json::parse(reply.body());
    };
    // Joins a device's state and its connection into one text, so both are compared at once. A
    // device that is not listed gives the whole body instead, which then shows in the failure.
    auto stateOf = [&](const std::string& target, const std::string& name) {
        const auto body = get(target);
        for (const auto& d : body["devices"])
            if (d["name"] == name)
                return d["state"].get<std::string>() + (d["connected"].get<bool>() ? " connected" : "");
        return "absent from " + body.dump();
    };
    // Waits up to four seconds for the printer that never answers to be reported as unreachable;
    // the other one's state is then read without a wait of its own.
    for (int i = 0; i < 400 && stateOf("/api/devices", labelName) != "unreachable"; ++i)
        std::this_thread::sleep_for(10ms);
    for (const char* target : {"/api/devices", "/health"}) {
        SCOPED_TRACE(target);
        // Out of paper is not disconnected: the printer answered, and what it said is passed on.
        EXPECT_EQ(stateOf(target, thermalName), "paper-out connected");
        EXPECT_EQ(stateOf(target, labelName), "unreachable");
    }

    // The test receipt goes to the printer, which keeps it for want of paper.
    auto reply = get("/api/devices/test-print");
    // The page counts as delivered although the paper is out; the state beside it tells that it
    // has not been printed yet.
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    // For a printer without a queue, the details give its address under the same key.
    EXPECT_EQ(reply["details"]["queue"], receiptPrinter.Address());
    EXPECT_EQ(reply["details"]["state"], "paper-out");
    const auto jobId = reply["details"]["jobId"].get<std::string>();
    // The job's own endpoint must tell the same state as the page's reply.
    EXPECT_EQ(get("/api/print/jobs/" + jobId)["job"]["state"], "paper-out");
    const std::string received = receiptPrinter.Received();
    // Three questions of three bytes each make nine bytes, and they come before any byte of the
    // page.
    EXPECT_EQ(received.substr(0, 9), "\x10\x04\x01\x10\x04\x02\x10\x04\x04"); // asked first
    EXPECT_NE(received.find("Korvex Clinic Bridge"), std::string::npos);

    // The silent label printer takes the connection but not a status answer:
    // the label is sent, and its state is what nothing contradicts.
    reply = get("/api/devices/test-barcode");
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_NE(labelPrinter.Received().find("^XA"), std::string::npos);
}

// Test pages waiting for a hung spooler hold no I/O thread: with every I/O
// thread but one held by requests that block in a device, a test page on
// each role is taken, and another request is still answered while both
// pages wait; each page then says its job went to the spooler once that
// takes it.
TEST(TestPages, PagesWaitingForAHungSpoolerLeaveTheIOThreadsToOthers)
{
    // A request for the device list enters this device and stays there until it is released, which
    // holds its I/O thread.
    auto device = std::make_shared<testing::BlockingDevice>();
    printing::Roles roles;
    roles.Receipt.emplace();
    roles.Receipt->Queue = "Bon-Drucker";
    roles.Label.emplace();
    roles.Label->Kind = printing::RoleKind::Label;
    roles.Label->Queue = "Etiketten";
    roles.Label->Lang = printing::Language::Zpl;
    auto spooler = std::make_shared<printing::testing::FakeSpooler>(
        std::vector<platform::PrintQueue>{queue("Bon-Drucker"), queue("Etiketten")});
    // Both queues are held, so neither page can be finished before the test lets it go.
    spooler->Hold("Bon-Drucker", true);
    spooler->Hold("Etiketten", true);
    Config config = testing::TestConfig({device});
    config.Printing = std::make_shared<printing::Jobs>(spooler, roles);
    testing::Running running(Server::New(std::move(config)));
    const std::uint16_t port = running.WaitListening();
    ASSERT_NE(port, 0);

    // The transport has 32 I/O threads at most.
    constexpr int kBlocked = 31;
    // The clients stay alive to the end, since closing one could free the thread it is meant to
    // hold.
    std::vector<std::unique_ptr<testing::Client>> blocked;
    for (int i = 0; i < kBlocked; ++i) {
        blocked.push_back(std::make_unique<testing::Client>(port));
        blocked.back()->Send(testing::Get("/api/devices"));
    }
    // All 31 must be inside the device before the pages are asked for. With 32 threads at most,
    // that leaves one for everything that follows.
    ASSERT_TRUE(device->WaitEntered(kBlocked));

    testing::Client receipt(port), label(port);
    receipt.Send(testing::Get("/api/devices/test-print"));
    label.Send(testing::Get("/api/devices/test-barcode"));
    for (int wait = 0; spooler->Begun() < 2 && wait < 1000; ++wait)
        std::this_thread::sleep_for(5ms);
    // Both pages got this far through the one free thread, so the first did not keep it while it
    // waited.
    ASSERT_EQ(spooler->Begun(), 2); // both jobs are inside the spooler

    testing::Client other(port);
    // An unknown job id is enough here: any answer proves that a thread was free, and 404 needs
    // neither a device nor the spooler.
    other.Send(testing::Get("/api/print/jobs/unknown"));
    auto answered = other.ReadReply();
    ASSERT_TRUE(answered) << "no I/O thread was left";
    EXPECT_TRUE(answered->starts_with("HTTP/1.1 404 ")) << *answered;

    // The other request has been answered by now, so the order is certain: it did not have to wait
    // for the pages.
    spooler->Hold("Bon-Drucker", false);
    spooler->Hold("Etiketten", false);
    for (auto* page : {&receipt, &label}) {
        auto reply = page->ReadReply();
        ASSERT_TRUE(reply);
        auto body = nlohmann::json::parse(testing::BodyOf(*reply));
        EXPECT_EQ(body["status"], "ok") << body;
        EXPECT_EQ(body["details"]["status"], "printed") << body; // it was still waiting when the other was answered
    }
    // Released only after both pages were read, so their replies too were sent while the 31
    // threads were still held. The blocked requests then get their answers as well.
    device->Release();
    for (auto& c : blocked)
        EXPECT_TRUE(c->ReadReply());
}

} // namespace
} // namespace korvex::api
