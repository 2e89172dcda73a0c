#include "net/LinkAdmission.hpp"

namespace kalvora::net {

std::shared_ptr<LinkAdmission> LinkAdmission::create(std::size_t maxLinks,
                                                     std::size_t maxLinksPerAddress) {
    return std::make_shared<LinkAdmission>(PassKey{}, maxLinks, maxLinksPerAddress);
}

LinkAdmission::LinkAdmission(PassKey, std::size_t maxLinks, std::size_t maxLinksPerAddress)
    : maxLinks_(maxLinks), maxLinksPerAddress_(maxLinksPerAddress) {}

LinkAdmission::Token LinkAdmission::admit(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        auto& count = perAddress_[address];
        if (total_ >= maxLinks_ || count >= maxLinksPerAddress_) {
            if (count == 0)
                perAddress_.erase(address);
            ++refused_;
            return nullptr;
        }
        ++count;
        ++total_;
    }
    // The token's only job is its deleter; it keeps the admission alive while links hold places.
    // It points at the admission so that it tests as true.
    auto self = shared_from_this();
    return Token(static_cast<void*>(self.get()),
                 [self, address](void*) { self->release(address); });
}

void LinkAdmission::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    --total_;
    if (auto it = perAddress_.find(address); it != perAddress_.end() && --it->second == 0)
        perAddress_.erase(it);
}

std::size_t LinkAdmission::linkCount() const {
    std::lock_guard lock(mutex_);
    return total_;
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

}  // namespace kalvora::net
