#pragma once
// A table of associations that end when idle: each entry remembers when it
// was last used; the oldest-used entry is the one evicted when the table is
// full, and expire() takes out every entry idle for too long. Pure: the
// caller passes the time.
//
//     IdleTable<Key, Flow> table(1024, 60s);
//     if (auto* f = table.find(key, now)) ...          // counts as a use
//     auto evicted = table.insert(key, flow, now);     // the LRU entry when full
//     for (auto& f : table.expire(now)) f->close();

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qirv::netstack {

template <class Key, class Value, class Hash = std::hash<Key>>
class IdleTable {
public:
    using Clock = std::chrono::steady_clock;

    IdleTable(std::size_t capacity, Clock::duration idle) : capacity_(capacity < 1 ? 1 : capacity), idle_(idle) {}

    std::size_t size() const { return index_.size(); }

    // The entry for `key`, marked as used now; null when there is none.
    Value* find(const Key& key, Clock::time_point now) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        touch(it->second, now);
        return &it->second->value;
    }

    // The entry for `key` without counting a use; null when there is none.
    Value* peek(const Key& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->value;
    }

    // Marks the entry as used now; false when there is none.
    bool touch(const Key& key, Clock::time_point now) { return find(key, now) != nullptr; }

    // Adds an entry (replacing one with the same key); when the table is
    // full, the least recently used entry leaves it and is returned.
    std::optional<Value> insert(const Key& key, Value value, Clock::time_point now) {
        std::optional<Value> out;
        if (auto it = index_.find(key); it != index_.end()) {
            out = std::move(it->second->value);
            order_.erase(it->second);
            index_.erase(it);
        } else if (index_.size() >= capacity_) {
            out = std::move(order_.front().value);
            index_.erase(order_.front().key);
            order_.pop_front();
        }
        order_.push_back(Entry{key, std::move(value), now});
        index_.emplace(key, std::prev(order_.end()));
        return out;
    }

    std::optional<Value> erase(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        std::optional<Value> out = std::move(it->second->value);
        order_.erase(it->second);
        index_.erase(it);
        return out;
    }

    // Takes out every entry unused since `now - idle`, oldest first.
    std::vector<Value> expire(Clock::time_point now) {
        std::vector<Value> out;
        while (!order_.empty() && now - order_.front().used >= idle_) {
            out.push_back(std::move(order_.front().value));
            index_.erase(order_.front().key);
            order_.pop_front();
        }
        return out;
    }

    // Takes out everything.
    std::vector<Value> clear() {
        std::vector<Value> out;
        for (auto& e : order_) out.push_back(std::move(e.value));
        order_.clear();
        index_.clear();
        return out;
    }

private:
    struct Entry {
        Key key;
        Value value;
        Clock::time_point used;
    };
    void touch(typename std::list<Entry>::iterator it, Clock::time_point now) {
        it->used = now;
        order_.splice(order_.end(), order_, it);
    }

    std::size_t capacity_;
    Clock::duration idle_;
    std::list<Entry> order_;  // least recently used first
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace qirv::netstack
