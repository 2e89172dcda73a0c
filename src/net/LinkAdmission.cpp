/*
 * Enforces a listener's link limits by recording one Entry per admitted link, keyed by a serial
 * that grows with each admission, so iterating entries_ visits the oldest link first. admit()
 * hands out a Token whose deleter calls release() for that serial, so a place is returned when the
 * last copy of the token goes. The static setEvictAction() and prove() find the admission and
 * serial through the Place the token points at. Eviction actions are collected under the mutex and
 * run after it is released.
 */
#include "net/LinkAdmission.hpp"

#include <chrono>
#include <vector>

namespace kalvora::net {

// What a token points at: which admission and which of its places.
struct LinkAdmission::Place {
    // Weak, so a Place does not keep the admission alive by itself; the token's deleter holds the
    // strong reference.
    std::weak_ptr<LinkAdmission> owner;
    std::uint64_t serial = 0;
};

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::shared_ptr<LinkAdmission> LinkAdmission::create(std::size_t maxLinks,
                                                     std::size_t maxLinksPerAddress, Clock clock) {
    // The PassKey is private, so the constructor can only be reached through create(), and every
    // admission is owned by a shared_ptr; admit() relies on this for shared_from_this() and
    // weak_from_this().
    return std::make_shared<LinkAdmission>(PassKey{}, maxLinks, maxLinksPerAddress,
                                           std::move(clock));
}

LinkAdmission::LinkAdmission(PassKey, std::size_t maxLinks, std::size_t maxLinksPerAddress,
                             Clock clock)
    : maxLinks_(maxLinks),
      maxLinksPerAddress_(maxLinksPerAddress),
      clock_(clock ? std::move(clock) : Clock(steadySeconds)) {}

LinkAdmission::Token LinkAdmission::admit(const std::string& address) {
    std::uint64_t serial = 0;
    std::function<void()> evict;
    {
        std::lock_guard lock(mutex_);
        const double now = clock_();
        const auto perAddress = perAddress_.find(address);
        const bool addressFull =
            perAddress != perAddress_.end() && perAddress->second >= maxLinksPerAddress_;
        bool probation = false;
        // A full address is never taken on probation: it skips this branch and is refused below,
        // so the per-address limit also holds past the total limit.
        if (!addressFull && regular_ >= maxLinks_) {
            probation = true;
            if (probation_ >= probationPlaces) {
                // Full of links on probation: the oldest that had its time and proved nothing
                // makes way; while all are fresh, the newcomer waits its turn like the rest.
                auto stale = entries_.end();
                // entries_ is ordered by serial, so the first match is the oldest stale probation
                // link. Example: with 16 probation places taken and probationSeconds 2, an
                // unproven probation link admitted 2.5 s ago is evicted; if all were admitted
                // under 2 s ago, the newcomer is refused.
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->second.probation && !it->second.proven &&
                        now - it->second.admittedAt >= probationSeconds) {
                        stale = it;
                        break;
                    }
                if (stale == entries_.end()) {
                    ++refused_;
                    return nullptr;
                }
                // The entry is erased here, so the later release() from the evicted link's token
                // finds nothing and leaves the counts alone.
                evict = std::move(stale->second.evict);
                if (--perAddress_[stale->second.address] == 0)
                    perAddress_.erase(stale->second.address);
                entries_.erase(stale);
                // probation_ drops here and rises again at the increment below, because the
                // newcomer takes the freed probation place; the total stays at probationPlaces.
                --probation_;
                ++evicted_;
            }
        }
        if (addressFull) {
            ++refused_;
            return nullptr;
        }
        serial = nextSerial_++;
        // The eviction action starts empty; the listener's owner supplies it through
        // setEvictAction() once the connection exists.
        entries_[serial] = Entry{address, now, false, probation, {}};
        ++perAddress_[address];
        ++(probation ? probation_ : regular_);
    }
    // Runs outside the lock: closing the link may drop its token, and that token's release() takes
    // the same non-recursive mutex.
    if (evict)
        evict();
    auto place = std::make_shared<Place>();
    place->owner = weak_from_this();
    place->serial = serial;
    // The token's deleter gives the place back; it keeps the admission alive while links hold
    // places.
    auto self = shared_from_this();
    // The deleter also captures place, so the Place behind the raw pointer lives exactly as long
    // as the token does.
    return Token(place.get(), [self, place](void*) { self->release(place->serial); });
}

void LinkAdmission::setEvictAction(const Token& token, std::function<void()> evict) {
    if (!token)
        return;
    const auto* place = static_cast<const Place*>(token.get());
    // If the entry was already released or evicted, setEvict() finds no serial and the action is
    // dropped.
    if (auto owner = place->owner.lock())
        owner->setEvict(place->serial, std::move(evict));
}

void LinkAdmission::prove(const Token& token) {
    if (!token)
        return;
    const auto* place = static_cast<const Place*>(token.get());
    if (auto owner = place->owner.lock())
        owner->proveSerial(place->serial);
}

void LinkAdmission::setEvict(std::uint64_t serial, std::function<void()> evict) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(serial); it != entries_.end())
        it->second.evict = std::move(evict);
}

void LinkAdmission::proveSerial(std::uint64_t serial) {
    std::function<void()> evict;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(serial);
        // Proving twice does nothing; a proven regular link is only marked, so it is never picked
        // as a victim.
        if (it == entries_.end() || it->second.proven)
            return;
        it->second.proven = true;
        if (!it->second.probation)
            return;
        // Into a regular place: the oldest one held by a link that proved nothing is freed.
        it->second.probation = false;
        --probation_;
        ++regular_;
        // The first unproven regular entry is the oldest one, and age does not matter here.
        // Evicting it brings regular_ back to where it was before the promotion. If every regular
        // link is proven, nothing is let go and regular_ stays one higher.
        for (auto victim = entries_.begin(); victim != entries_.end(); ++victim) {
            if (victim->second.proven || victim->second.probation)
                continue;
            evict = std::move(victim->second.evict);
            if (--perAddress_[victim->second.address] == 0)
                perAddress_.erase(victim->second.address);
            entries_.erase(victim);
            --regular_;
            ++evicted_;
            break;
        }
    }
    if (evict)
        evict();
}

void LinkAdmission::release(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(serial);
    if (it == entries_.end())
        return;  // let go for a teacher's link: already counted out
    // Each entry counts in exactly one of the two counters, chosen by its probation flag at the
    // time of release.
    --(it->second.probation ? probation_ : regular_);
    if (auto address = perAddress_.find(it->second.address);
        address != perAddress_.end() && --address->second == 0)
        perAddress_.erase(address);
    entries_.erase(it);
}

std::size_t LinkAdmission::linkCount() const {
    std::lock_guard lock(mutex_);
    return regular_ + probation_;
}

std::size_t LinkAdmission::linkCount(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}

std::uint64_t LinkAdmission::refusedCount() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::uint64_t LinkAdmission::evictedCount() const {
    std::lock_guard lock(mutex_);
    return evicted_;
}

}  // namespace kalvora::net
