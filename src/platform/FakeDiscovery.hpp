/*
 * Records every browse, publication and lookup in vectors in call order, so a test names a browse
 * or publication by its position, 0 for the first. Each browse and publication keeps its state in
 * a shared object held both by the fake's list and by the operation handed back, so a flag set
 * when the operation is dropped stays visible to the test. Dropping an operation only sets that
 * flag; deliver, fail and failPublication ignore it and always post to the executor stored at
 * creation. A lookup answers through its executor with whatever setResolveAnswer held when the
 * lookup was made.
 */
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Discovery.hpp"

namespace kalvora::platform {

// Discovery without a network, for tests: the test plays the responder. It hands browse changes
// and failures to a browse's handlers exactly as a backend would (through the executor the
// browse was given), also after the browse was cancelled, which is how a late result of a
// superseded browse looks. Publications and their TXT replacements are recorded.
class FakeDiscovery final : public Discovery {
  public:
    // A copy handed out by publications(); `withdrawn` turns true when the publication handle is
    // destroyed.
    struct PublicationRecord {
        ServiceRegistration registration;
        std::vector<TxtRecord> replacements;  // every replaceTxt, in order
        bool withdrawn = false;
    };

    // The new browse's index for deliver, fail, drain and browseCancelled is the number of browses
    // made before it.
    std::unique_ptr<BrowseOperation> browse(const std::string& type, runtime::Executor deliver,
                                            BrowseHandlers handlers) override {
        std::lock_guard lock(*mutex_);
        browses_.push_back(std::make_shared<BrowseState>(
            BrowseState{type, std::move(deliver), std::move(handlers)}));
        // The handle shares the state with browses_, so its destructor's cancel flag is what
        // browseCancelled reads.
        return std::make_unique<Browse>(browses_.back(), mutex_);
    }

    std::unique_ptr<ServicePublication> publish(
        const ServiceRegistration& registration, runtime::Executor deliver,
        std::function<void(const std::string&)> onFailure) override {
        std::lock_guard lock(*mutex_);
        // The record starts with no replacements and not withdrawn; the executor and handler are
        // kept for failPublication.
        publications_.push_back(std::make_shared<PublicationState>(
            PublicationState{{registration, {}, false}, deliver, onFailure}));
        return std::make_unique<Publication>(publications_.back(), mutex_);
    }

    void resolve(const ServiceInstance& instance, runtime::Executor deliver,
                 std::function<void(std::optional<ResolvedService>)> done) override {
        // The answer is copied under the lock, so a later setResolveAnswer cannot change a lookup
        // already made.
        std::optional<ResolvedService> answer;
        {
            std::lock_guard lock(*mutex_);
            resolved_.push_back(instance);
            answer = resolveAnswer_;
        }
        // `done` is always called, with an empty optional when no answer is set, and always
        // through the executor, never inline.
        deliver([done = std::move(done), answer] { done(answer); });
    }

    // --- the test's side

    void deliver(std::size_t browse, std::vector<BrowseChange> changes) {
        // at() throws std::out_of_range for an index no browse has.
        const auto state = browseState(browse);
        // The handler is copied now and the cancelled flag is not checked, so a dropped browse
        // still gets the call.
        state->deliver([handler = state->handlers.onChanges, changes = std::move(changes)] {
            // A browse started without an onChanges handler drops the changes silently.
            if (handler)
                handler(changes);
        });
    }

    void fail(std::size_t browse, std::string error) {
        const auto state = browseState(browse);
        state->deliver([handler = state->handlers.onFailure, error = std::move(error)] {
            if (handler)
                handler(error);
        });
    }

    // Returns once everything handed to the browse's executor so far has run.
    void drain(std::size_t browse) {
        const auto state = browseState(browse);
        // Held by shared pointer so the task keeps the promise alive even if drain has already
        // thrown on timeout.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        // Completion covers the earlier tasks only when the executor runs tasks in the order
        // given.
        state->deliver([done] { done->set_value(); });
        // An executor whose tasks only run on the thread blocked here never reaches this task, so
        // the call throws after ten seconds.
        if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("FakeDiscovery: the browse's executor did not run");
        }
    }

    void failPublication(std::size_t publication, std::string error) {
        std::shared_ptr<PublicationState> state;
        {
            std::lock_guard lock(*mutex_);
            // The lock is released before posting, so a handler that calls back into the fake does
            // not block on the non-recursive mutex.
            state = publications_.at(publication);
        }
        state->deliver([handler = state->onFailure, error = std::move(error)] {
            if (handler)
                handler(error);
        });
    }

    std::size_t browseCount() const {
        std::lock_guard lock(*mutex_);
        return browses_.size();
    }

    std::string browsedType(std::size_t browse) const {
        std::lock_guard lock(*mutex_);
        return browses_.at(browse)->type;
    }

    bool browseCancelled(std::size_t browse) const {
        std::lock_guard lock(*mutex_);
        return browses_.at(browse)->cancelled;
    }

    // Copies, so later replacements or withdrawals do not show in the returned vector.
    std::vector<PublicationRecord> publications() const {
        std::lock_guard lock(*mutex_);
        std::vector<PublicationRecord> records;
        for (const auto& p : publications_)
            records.push_back(p->record);
        return records;
    }

    // Applies only to lookups made after this call; an empty optional makes them report nothing.
    void setResolveAnswer(std::optional<ResolvedService> answer) {
        std::lock_guard lock(*mutex_);
        resolveAnswer_ = std::move(answer);
    }

    std::vector<ServiceInstance> resolvedInstances() const {
        std::lock_guard lock(*mutex_);
        return resolved_;
    }

  private:
    struct BrowseState {
        std::string type;
        runtime::Executor deliver;
        BrowseHandlers handlers;
        bool cancelled = false;
    };

    struct PublicationState {
        PublicationRecord record;
        runtime::Executor deliver;
        std::function<void(const std::string&)> onFailure;
    };

    class Browse final : public BrowseOperation {
      public:
        Browse(std::shared_ptr<BrowseState> state, std::shared_ptr<std::mutex> mutex)
            : state_(std::move(state)), mutex_(std::move(mutex)) {}
        // Only marks the state; the entry stays in browses_, so indices of later browses never
        // shift.
        ~Browse() override {
            std::lock_guard lock(*mutex_);
            state_->cancelled = true;
        }
        Browse(const Browse&) = delete;
        Browse& operator=(const Browse&) = delete;

      private:
        std::shared_ptr<BrowseState> state_;
        std::shared_ptr<std::mutex> mutex_;
    };

    class Publication final : public ServicePublication {
      public:
        Publication(std::shared_ptr<PublicationState> state, std::shared_ptr<std::mutex> mutex)
            : state_(std::move(state)), mutex_(std::move(mutex)) {}
        ~Publication() override {
            std::lock_guard lock(*mutex_);
            state_->record.withdrawn = true;
        }
        Publication(const Publication&) = delete;
        Publication& operator=(const Publication&) = delete;

        // Each replacement is appended, even one identical to the last.
        void replaceTxt(const TxtRecord& txt) override {
            std::lock_guard lock(*mutex_);
            state_->record.replacements.push_back(txt);
        }

      private:
        std::shared_ptr<PublicationState> state_;
        std::shared_ptr<std::mutex> mutex_;
    };

    std::shared_ptr<BrowseState> browseState(std::size_t browse) const {
        std::lock_guard lock(*mutex_);
        return browses_.at(browse);
    }

    // Shared with the operations handed out, which may outlive the fake.
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::vector<std::shared_ptr<BrowseState>> browses_;
    std::vector<std::shared_ptr<PublicationState>> publications_;
    std::optional<ResolvedService> resolveAnswer_;
    std::vector<ServiceInstance> resolved_;
};

}  // namespace kalvora::platform
