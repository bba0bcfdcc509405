/*
 * Keeps a store of print jobs and moves each from Submit's caller to a worker thread, which hands
 * the bytes to the spooler or a network printer and then writes the outcome into the job's record.
 * One mutex, mu_, guards the records, the waiting lists and the cached queue listing; threads let
 * go of it around spooler and printer calls and look entries up again afterwards. A watcher thread
 * refreshes the queue listing, and a waiter thread runs the callbacks of WhenHandedOver. The
 * destructor sets stopping_ and wakes these threads before it joins them.
 */
#include "core/printing/jobs.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/text.h"
#include "platform/log.h"

namespace korvex::printing {

namespace {

tl::unexpected<base::Error> fail(Errc code, std::string message)
{
    return base::Fail(base::Error(std::move(message), code));
}

// States after which the spooler has nothing more to say of a job.
bool settled(JobState state)
{
    // Offline, PaperOut and Unknown are left out because they can still change, so follow keeps
    // asking about jobs in those states.
    return state == JobState::Printed || state == JobState::Error || state == JobState::Deleted;
}

// The key of a role's worker: its printer's address, or its queue.
std::string workerKey(const Role& role)
{
    // The prefixes keep a queue and an address with the same text apart in the one map. A role
    // that has both goes by its address.
    return role.Address.empty() ? "queue " + role.Queue : "address " + role.Address;
}

} // namespace

std::string_view JobStateName(JobState state)
{
    switch (state) {
    case JobState::Spooled: return "spooled";
    case JobState::Printing: return "printing";
    case JobState::Printed: return "printed";
    case JobState::Error: return "error";
    case JobState::Offline: return "offline";
    case JobState::PaperOut: return "paper-out";
    case JobState::Deleted: return "deleted";
    case JobState::Unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state is not handled.
    return "unknown";
}

JobState FromSpooler(platform::SpoolJobState state)
{
    using S = platform::SpoolJobState;
    switch (state) {
    case S::Spooled: return JobState::Spooled;
    case S::Printing: return JobState::Printing;
    case S::Printed: return JobState::Printed;
    case S::Error: return JobState::Error;
    case S::Offline: return JobState::Offline;
    case S::PaperOut: return JobState::PaperOut;
    case S::Deleted: return JobState::Deleted;
    case S::Unknown: return JobState::Unknown;
    }
    return JobState::Unknown;
}

// A network job is Sent while its state is still Spooled; it counts only once askPrinter has
// replaced that state. A refused job has neither mark, so those who wait test for Error as well.
bool HandedOver(const Job& job) { return job.SpoolerJob || (job.Sent && job.State != JobState::Spooled); }

bool ValidJobId(std::string_view jobId)
{
    // "." and ".." are path segments: a job's address would be cleaned to
    // another one, and its state could never be read.
    if (jobId.empty() || jobId.size() > 64 || jobId == "." || jobId == "..")
        return false;
    // The ranges are spelled out because isalnum depends on the locale. "order-7" passes, "a/b"
    // does not.
    return std::ranges::all_of(jobId, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Members are initialised in the order of their declaration, so roles_ is ready when
// watchPeriodically_ reads it. Threads start in the body, once every member exists.
Jobs::Jobs(std::shared_ptr<platform::Spooler> spooler, Roles roles, JobsSettings settings,
           std::shared_ptr<rawport::RawPort> rawPort)
    : spooler_(std::move(spooler)),
      rawPort_(std::move(rawPort)),
      roles_(std::move(roles)),
      settings_(settings),
      watchPeriodically_(std::ranges::any_of(std::array{RoleKind::Receipt, RoleKind::Label}, [this](RoleKind kind) {
          const auto& role = roles_.Get(kind);
          return role && role->Address.empty() && !role->Queue.empty();
      }))
{
    // workerFor and startWatcher need mu_ held. Threads started here block on it until the
    // constructor is done.
    std::lock_guard lock(mu_);
    for (RoleKind kind : {RoleKind::Receipt, RoleKind::Label}) {
        const auto& role = roles_.Get(kind);
        // A network printer's worker starts at once: the devices show its
        // status before any job.
        if (role && !role->Address.empty() && rawPort_)
            workerFor(*role);
    }
    if (watchPeriodically_)
        startWatcher();
}

void Jobs::startWatcher()
{
    // A second call does nothing while the watcher exists. Without a spooler no thread may start,
    // as watch uses spooler_ unchecked.
    if (spooler_ && !watcher_.joinable())
        watcher_ = std::jthread([this] { watch(); });
}

Jobs::~Jobs()
{
    // Every thread is stopped before any is waited for: a hung spooler call
    // holds up its own thread's end only.
    {
        // The flag is set under mu_ so that a thread which has just tested it, and is about to
        // sleep, cannot miss the notifications below.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    watchWake_.notify_all();
    waitsWake_.notify_all();
    for (auto& [queue, worker] : workers_)
        worker->Wake.notify_all();
    // Assigning an empty jthread joins the old thread. The waiter goes first and answers the waits
    // still open with their jobs as they stand.
    waiter_ = {};
    watcher_ = {};
    // Each Worker's thread is its last member, so it is joined before the condition variable and
    // the waiting list it uses are destroyed. Jobs still waiting are dropped unsent.
    workers_.clear();
}

base::Result FitsJob(std::size_t bytes, const JobsSettings& settings)
{
    // The limit itself is allowed: with the default of 512 * 1024, a job of 524288 bytes fits and
    // one of 524289 does not.
    if (bytes > settings.MaxJobBytes)
        return fail(Errc::TooLarge, "the job has " + std::to_string(bytes) + " bytes, more than the " +
                                        std::to_string(settings.MaxJobBytes) + " allowed");
    return {};
}

base::Expected<const Role*> Jobs::FindRole(std::string_view printer) const
{
    // Receipt is tried first, so a queue name that both roles share gives the receipt role. No
    // lock is needed: roles_ is const, which also keeps the returned pointer valid.
    for (RoleKind kind : {RoleKind::Receipt, RoleKind::Label}) {
        const auto& role = roles_.Get(kind);
        if (printer == RoleName(kind) && !role)
            return fail(Errc::NotConfigured, "no " + std::string(printer) + " printer is configured on this computer");
        if (role && (printer == RoleName(kind) || (!role->Queue.empty() && role->Queue == printer)))
            return &*role;
    }
    return fail(Errc::NotConfigured, base::Quote(printer) + " is neither a printer role nor the queue of one");
}

Jobs::Entry* Jobs::find(std::string_view jobId)
{
    // The pointer holds only while mu_ does: once it is released, another thread's keepLastJobs
    // may erase the entry. Look the job up again after every unlock.
    auto it = std::ranges::find(jobs_, jobId, [](const Entry& e) { return std::string_view(e.Record.Id); });
    return it == jobs_.end() ? nullptr : &*it;
}

void Jobs::keepLastJobs()
{
    // The oldest go first; a job that still waits stays, with its bytes, as
    // its worker will look for it.
    for (auto it = jobs_.begin(); jobs_.size() > settings_.KeptJobs && it != jobs_.end();)
        it = it->Waiting ? std::next(it) : jobs_.erase(it);
}

base::Expected<Submitted> Jobs::Submit(std::string_view printer, std::string_view jobId, std::vector<std::uint8_t> data,
                                       std::string_view documentName)
{
    if (!ValidJobId(jobId))
        return fail(Errc::BadJobId, "the job id must be 1 to 64 letters, digits, '.', '_' or '-'");

    std::unique_lock lock(mu_);
    // This comes before the checks of printer, size and room, so a client that repeats an id gets
    // its job even if the queue is now full. A job that failed is returned too, not retried:
    // another attempt needs a new id.
    if (const Entry* known = find(jobId))
        return Submitted{known->Record, true};

    auto found = FindRole(printer);
    if (!found)
        return base::Fail(found.error());
    const Role* role = *found;
    const bool network = !role->Address.empty();
    if (network && !rawPort_)
        return fail(Errc::NotConfigured, "the " + std::string(RoleName(role->Kind)) +
                                             " printer has a network address, which this bridge cannot reach");
    if (!network && !spooler_)
        return fail(Errc::NoSpooler, "there is no print spooler to hand the job to");
    if (auto fits = FitsJob(data.size(), settings_); !fits)
        return base::Fail(fits.error());
    // Before a first good listing, or after a failed one, listed_ is false and the job is let
    // through for the spooler to judge.
    if (!network && listed_ && !std::ranges::any_of(queues_, [&](const auto& q) { return q.Name == role->Queue; }))
        return fail(Errc::QueueMissing, "the " + std::string(RoleName(role->Kind)) + " printer's queue " +
                                            base::Quote(role->Queue) + " is not installed on this computer");

    // Refusals return before anything is recorded, so a refused id stays free for another attempt.
    Worker& worker = workerFor(*role);
    // The job being delivered has already left Waiting and does not count: with the default of 16,
    // a printer can have 17 jobs in hand.
    if (worker.Waiting.size() >= settings_.MaxWaiting)
        return fail(Errc::QueueFull, "the " + std::string(RoleName(role->Kind)) + " printer has " +
                                         std::to_string(settings_.MaxWaiting) + " jobs waiting already");

    Entry entry;
    entry.Record.Id = std::string(jobId);
    entry.Record.Queue = worker.Queue;
    entry.Record.Bytes = data.size();
    // The record and the waiting bytes are added under the same lock, so the worker cannot see one
    // without the other. The new entry starts as Waiting, which keeps keepLastJobs from erasing
    // it.
    jobs_.push_back(entry);
    keepLastJobs();
    worker.Waiting.push_back({std::string(jobId), std::string(documentName), std::move(data)});
    // A queue's worker gets its thread with its first job. The captured reference stays good
    // because the map holds Workers by pointer.
    if (!worker.Thread.joinable())
        worker.Thread = std::jthread([this, &worker] { work(worker); });
    worker.Wake.notify_one();
    return Submitted{entry.Record, false};
}

Jobs::Worker& Jobs::workerFor(const Role& role)
{
    // Roles that share a queue, or an address, share its worker: a network
    // printer is sent one thing at a time.
    const bool network = !role.Address.empty();
    const std::string& target = network ? role.Address : role.Queue;
    const std::string key = workerKey(role);
    auto slot = workers_.find(key);
    if (slot != workers_.end())
        return *slot->second;

    auto worker = std::make_unique<Worker>();
    worker->Queue = target;
    // The role that makes the worker also sets how the printer is asked; a later role with the
    // same address finds the worker as it is. For a language not named here Asks stays empty, and
    // askPrinter only tries to connect.
    if (network) {
        // The roles file's check has passed: the address reads.
        worker->Printer = rawport::ParseAddress(role.Address).value_or(rawport::Address{});
        if (role.Lang == Language::EscPos)
            worker->Asks = rawport::StatusLanguage::EscPos;
        else if (role.Lang == Language::Zpl)
            worker->Asks = rawport::StatusLanguage::Zpl;
        else if (role.Lang == Language::Tspl)
            worker->Asks = rawport::StatusLanguage::Tspl;
    }
    Worker& made = *workers_.emplace(key, std::move(worker)).first->second;
    // The thread may start only after Printer and Asks are set, since it reads them without the
    // lock.
    if (network)
        made.Thread = std::jthread([this, &made] { work(made); });
    return made;
}

std::optional<Job> Jobs::Find(std::string_view jobId) const
{
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(jobs_, jobId, [](const Entry& e) { return std::string_view(e.Record.Id); });
    if (it == jobs_.end())
        return std::nullopt;
    // A copy, since the record may change or be erased as soon as the lock is released.
    return it->Record;
}

std::optional<Job> Jobs::WaitHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mu_);
    auto current = [&]() -> const Job* {
        auto it = std::ranges::find(jobs_, jobId, [](const Entry& e) { return std::string_view(e.Record.Id); });
        return it == jobs_.end() ? nullptr : &it->Record;
    };
    // The entry is looked up at each wake, as it may have been erased meanwhile. An unknown id
    // ends the wait at once, and so does Error, for which HandedOver can be false.
    jobChanged_.wait_until(lock, deadline, [&] {
        const Job* job = current();
        return !job || HandedOver(*job) || job->State == JobState::Error;
    });
    const Job* job = current();
    return job ? std::optional<Job>(*job) : std::nullopt;
}

void Jobs::WhenHandedOver(std::string_view jobId, std::chrono::steady_clock::time_point deadline,
                          std::function<void(std::optional<Job>)> done)
{
    {
        std::lock_guard lock(mu_);
        if (!stopping_) {
            handOverWaits_.push_back({std::string(jobId), deadline, std::move(done)});
            // A job already handed over takes this path too: the waiter finds it on its next pass,
            // so done does not run inside this call.
            if (!waiter_.joinable())
                waiter_ = std::jthread([this] { answerWaits(); });
            waitsWake_.notify_all();
            return;
        }
    }
    // At the store's end done runs on the caller's thread. The block above has released mu_, which
    // Find takes itself; the mutex is not recursive.
    done(Find(jobId));
}

void Jobs::answerWaits()
{
    std::unique_lock lock(mu_);
    for (;;) {
        // The answers are given outside the lock: they may do anything but
        // wait on the store.
        std::vector<std::pair<std::function<void(std::optional<Job>)>, std::optional<Job>>> answers;
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        // Each pass answers what is due and finds the nearest deadline among the rest: with waits
        // due in 5 and 8 seconds, the thread sleeps at most 5.
        for (auto it = handOverWaits_.begin(); it != handOverWaits_.end();) {
            const Entry* entry = find(it->JobId);
            if (stopping_ || !entry || HandedOver(entry->Record) || entry->Record.State == JobState::Error ||
                now >= it->Deadline) {
                answers.emplace_back(std::move(it->Done), entry ? std::optional<Job>(entry->Record) : std::nullopt);
                it = handOverWaits_.erase(it);
            } else {
                next = std::min(next, it->Deadline);
                ++it;
            }
        }
        if (!answers.empty()) {
            lock.unlock();
            for (auto& [done, job] : answers)
                done(std::move(job));
            // The callbacks are destroyed while the lock is still off, as what they captured may
            // run code of its own.
            answers.clear();
            lock.lock();
            // Jobs may have changed while the lock was off, and that notification found nobody
            // asleep, so the waits are gone through again before sleeping.
            continue;
        }
        // When stopping, the pass above empties the list, so no wait is left unanswered here.
        if (stopping_)
            return;
        // With no waits there is no deadline, and next is still the clock's maximum, which is no
        // time to pass to a timed wait.
        if (handOverWaits_.empty())
            waitsWake_.wait(lock);
        else
            waitsWake_.wait_until(lock, next);
    }
}

void Jobs::work(Worker& worker)
{
    std::unique_lock lock(mu_);
    while (!stopping_) {
        // The printer or spooler is asked for states only when no job waits: three queued jobs are
        // all sent before the first status query.
        if (worker.Waiting.empty()) {
            auto period = settings_.PollPeriod;
            if (worker.Printer) {
                askPrinter(lock, worker);
                // Asked often while the printer holds a job, seldom when idle.
                bool holding = std::ranges::any_of(
                    jobs_, [&](const Entry& e) { return e.AtPrinter && e.Record.Queue == worker.Queue; });
                if (!holding)
                    period = settings_.PrinterPeriod;
            } else {
                follow(lock, worker);
            }
            // The condition is tested before sleeping, so a job that came while askPrinter or
            // follow had the lock off is taken at once.
            worker.Wake.wait_for(lock, period, [&] { return stopping_ || !worker.Waiting.empty(); });
            continue;
        }
        Pending job = std::move(worker.Waiting.front());
        worker.Waiting.pop_front();
        // From here on keepLastJobs may erase the entry, even during delivery.
        if (Entry* entry = find(job.JobId))
            entry->Waiting = false;

        // Delivery can take long. With the lock off, Submit, Find and the other workers go on
        // meanwhile.
        lock.unlock();
        auto handed = deliver(worker, job);
        // The job's size and where it went, never its content: receipts carry
        // patient data.
        std::string line = "print job " + base::Quote(job.JobId) + (worker.Printer ? " to printer " : " to queue ") +
                           base::Quote(worker.Queue) + ": " + std::to_string(job.Data.size()) + " bytes, ";
        if (!handed)
            platform::log::Print(line + "refused: " + handed.error().Message(), platform::log::Level::Warning);
        else if (*handed)
            platform::log::Print(line + "spooler job " + std::to_string(**handed));
        else
            platform::log::Print(line + "sent");
        job.Data = {};
        lock.lock();

        // If newer jobs pushed the entry out during delivery, there is no record left to update.
        Entry* entry = find(job.JobId);
        if (!entry)
            continue;
        entry->HandedAt = std::chrono::steady_clock::now();
        if (!handed) {
            entry->Record.State = JobState::Error;
            entry->Record.Error = handed.error().Message();
        } else if (*handed) {
            entry->Record.SpoolerJob = **handed;
        } else {
            // The printer has the bytes; what it makes of them its status
            // tells, once it is asked.
            entry->AtPrinter = entry->Record.Sent = true;
        }
        jobChanged_.notify_all();
        waitsWake_.notify_all();
    }
}

// Three outcomes: an error when the job was refused, a number when the spooler took it, and an
// empty optional when a network printer did. Called without mu_; it reads only the worker's Queue
// and Printer, which are fixed before its thread starts.
base::Expected<std::optional<std::uint32_t>> Jobs::deliver(const Worker& worker, const Pending& job)
{
    if (worker.Printer) {
        auto sent = rawPort_->Send(*worker.Printer,
                                   std::string_view(reinterpret_cast<const char*>(job.Data.data()), job.Data.size()));
        if (!sent)
            return base::Fail(sent.error());
        return std::optional<std::uint32_t>();
    }
    auto spooled = spooler_->Submit(worker.Queue, job.DocumentName, std::span<const std::uint8_t>(job.Data));
    if (!spooled)
        return base::Fail(spooled.error());
    return std::optional<std::uint32_t>(*spooled);
}

void Jobs::follow(std::unique_lock<std::mutex>& lock, const Worker& worker)
{
    auto now = std::chrono::steady_clock::now();
    // Ids and spooler numbers are copied out because entries may not be touched while the lock is
    // off. A job past FollowTime keeps the last state it was given.
    std::vector<std::pair<std::string, std::uint32_t>> followed;
    for (const Entry& e : jobs_)
        if (e.Record.Queue == worker.Queue && e.Record.SpoolerJob && !settled(e.Record.State) &&
            now - e.HandedAt < settings_.FollowTime)
            followed.emplace_back(e.Record.Id, *e.Record.SpoolerJob);
    if (followed.empty())
        return;

    lock.unlock();
    std::vector<std::pair<std::string, JobState>> states;
    // A query that fails adds nothing, so the job keeps its earlier state.
    for (const auto& [id, spoolerJob] : followed)
        if (auto state = spooler_->JobState(worker.Queue, spoolerJob))
            states.emplace_back(id, FromSpooler(*state));
    lock.lock();
    for (const auto& [id, state] : states)
        if (Entry* entry = find(id); entry && entry->Record.Queue == worker.Queue)
            entry->Record.State = state;
}

namespace {

// A sent job's state from what its printer says now. A printer that tells
// nothing (unreachable now, or no status in its language) has the bytes,
// and nothing says it did not print them.
JobState fromPrinter(const std::optional<rawport::PrinterStatus>& status)
{
    // Tested first, since the other flags mean nothing without a readable answer. After it
    // PaperOut goes before Error, so a printer that reports both gives PaperOut.
    if (!status || !status->Reachable || !status->Readable || status->Ready())
        return JobState::Printed;
    if (status->PaperOut)
        return JobState::PaperOut;
    if (status->Error || status->RibbonOut)
        return JobState::Error;
    return JobState::Offline; // cover open, paused, offline: it prints once that ends
}

} // namespace

void Jobs::askPrinter(std::unique_lock<std::mutex>& lock, Worker& worker)
{
    lock.unlock();
    rawport::PrinterStatus status;
    if (worker.Asks) {
        status = rawport::QueryStatus(*rawPort_, *worker.Printer, *worker.Asks);
    } else {
        // No status query in this language: only whether the printer takes
        // a connection.
        auto reached = rawPort_->Send(*worker.Printer, {});
        status.Reachable = status.Readable = reached.has_value();
        status.Detail = reached ? "this printer's language has no status query" : reached.error().Message();
    }
    lock.lock();
    // Logged only when the state changes: at the default of 3 seconds, a printer off for an hour
    // gives one line rather than some 1200.
    if (!worker.Status || worker.Status->State() != status.State()) {
        std::string line = "printer " + base::Quote(worker.Queue) + ": " + std::string(status.State());
        if (!status.Detail.empty())
            line += " (" + status.Detail + ")";
        platform::log::Print(line, status.Ready() ? platform::log::Level::Info : platform::log::Level::Warning);
    }
    worker.Status = status;
    const auto now = std::chrono::steady_clock::now();
    // This worker alone sends to the printer, so every job marked here was sent before the status
    // was asked.
    for (Entry& e : jobs_) {
        if (!e.AtPrinter || e.Record.Queue != worker.Queue)
            continue;
        // Without a status query the result is nullopt, which fromPrinter turns into Printed even
        // if the connection failed.
        e.Record.State = fromPrinter(worker.Asks ? worker.Status : std::nullopt);
        // Followed until printed, or for at most the follow time.
        if (e.Record.State == JobState::Printed || now - e.HandedAt >= settings_.FollowTime)
            e.AtPrinter = false;
    }
    jobChanged_.notify_all();
    waitsWake_.notify_all();
}

std::optional<rawport::PrinterStatus> Jobs::RolePrinter(RoleKind kind) const
{
    const auto& role = roles_.Get(kind);
    if (!role || role->Address.empty())
        return std::nullopt;
    std::lock_guard lock(mu_);
    // The lock is needed for the map as well, since Submit may be adding a worker. No worker
    // exists for an address when there is no raw port.
    auto it = workers_.find(workerKey(*role));
    if (it == workers_.end())
        return std::nullopt;
    return it->second->Status;
}

void Jobs::storeQueues(const std::vector<platform::PrintQueue>& queues)
{
    queues_ = queues;
    // Tells an empty listing from none: after a listing of no queues, Submit refuses jobs for
    // queues as QueueMissing.
    listed_ = true;
}

void Jobs::forgetQueues()
{
    // A spooler that cannot list its queues says nothing of them: the
    // devices show them unknown, and jobs are tried rather than refused.
    queues_.clear();
    listed_ = false;
}

QueueState Jobs::RoleQueue(RoleKind kind) const
{
    const auto& role = roles_.Get(kind);
    std::lock_guard lock(mu_);
    QueueState state;
    // Listed with Exists false means the queue is missing; Listed false means nothing is known of
    // it.
    state.Listed = listed_;
    if (!role || role->Queue.empty())
        return state;
    auto it = std::ranges::find(queues_, role->Queue, &platform::PrintQueue::Name);
    if (it != queues_.end()) {
        state.Exists = true;
        state.Offline = it->Offline;
        state.Paused = it->Paused;
        state.Error = it->Error;
    }
    return state;
}

base::Expected<Listing> Jobs::ListQueues()
{
    if (!spooler_)
        return fail(Errc::NoSpooler, "there is no print spooler");
    std::unique_lock lock(mu_);
    // Without a role that prints through a queue, the watcher starts here. It blocks on mu_ until
    // the wait below releases it, so its first listing already counts this request.
    startWatcher();
    // One caller at a time waits for a listing of its own; the others, and
    // it too once its wait is over, are answered from the last listing.
    bool fresh = false;
    if (!listWaiter_) {
        listWaiter_ = true;
        // Only a listing begun after this request will do. If one is under way when the count goes
        // from 4 to 5, it ends with listsDone_ at 4, and the wait goes on until the next sets 5.
        const std::uint64_t asked = ++listsAsked_;
        watchWake_.notify_all();
        fresh = listedWake_.wait_for(lock, settings_.ListWait, [&] { return listsDone_ >= asked; });
        listWaiter_ = false;
        if (fresh && listError_)
            return base::Fail(*listError_);
    }
    // A failed listing clears listedAt_ and sets listError_; with neither set, no listing has
    // ended yet.
    if (!listedAt_) {
        if (listError_)
            return base::Fail(*listError_);
        return fail(Errc::SpoolerSlow, "the print spooler has not listed its printers within " +
                                           std::to_string(settings_.ListWait.count()) + " ms");
    }
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *listedAt_);
    return Listing{queues_, fresh, fresh ? std::chrono::milliseconds(0) : age};
}

void Jobs::watch()
{
    std::unique_lock lock(mu_);
    while (!stopping_) {
        // Every listing asked for before this one began is answered by it.
        const std::uint64_t answers = listsAsked_;
        lock.unlock();
        auto queues = spooler_->ListQueues();
        lock.lock();
        if (queues) {
            storeQueues(*queues);
            listedAt_ = std::chrono::steady_clock::now();
            listError_.reset();
        } else {
            // The old queues go too, so a caller gets the error instead of a listing that no
            // longer holds.
            forgetQueues();
            listedAt_.reset();
            listError_ = queues.error();
        }
        listsDone_ = answers;
        listedWake_.notify_all();
        // True at once if a request came during the listing, so the next one starts without a
        // pause.
        auto asked = [&] { return stopping_ || listsAsked_ > listsDone_; };
        if (watchPeriodically_)
            watchWake_.wait_for(lock, settings_.QueuePeriod, asked);
        else
            watchWake_.wait(lock, asked);
    }
}

} // namespace korvex::printing
