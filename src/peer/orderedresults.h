#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "peer/frameworkers.h"

// Results of one stream's jobs, handed back in the order the jobs were given although
// they run side by side on the shared frame workers (FrameWorkers): consecutive frames
// of a connection are sealed or opened on several cores, and leave in the order they
// came. Results that need no work take their place in the same order.
//
// One thread gives work (run, put) and one takes results (take); they may be two.
// When take() found nothing ready, wake() is called, from whichever thread, once the
// next result is ready. Destroying the queue waits for its running jobs.
template <typename T>
class OrderedResults
{
public:
    explicit OrderedResults(std::function<void()> wake = {})
        : m_state(std::make_shared<State>())
    {
        m_state->wake = std::move(wake);
    }
    ~OrderedResults()
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->closed = true;
        m_state->idle.wait(lock, [this] { return m_state->running == 0; });
    }
    OrderedResults(const OrderedResults &) = delete;
    OrderedResults &operator=(const OrderedResults &) = delete;

    // Runs job on a frame worker; its result takes the next place.
    void run(std::function<T()> job);
    // A result that needs no work, in the next place.
    void put(T value)
    {
        quint64 generation = 0;
        const quint64 at = place(&generation);
        complete(m_state, at, generation, std::move(value));
    }
    // The next result in order, once it is ready.
    bool take(T *out)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        State &s = *m_state;
        if (s.slots.empty() || !s.slots.front().has_value()) {
            s.waiting = true;
            return false;
        }
        *out = std::move(*s.slots.front());
        s.slots.pop_front();
        ++s.first;
        return true;
    }
    // Results placed and not yet taken, ready or not.
    qsizetype size() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return qsizetype(m_state->slots.size());
    }
    bool isEmpty() const { return size() == 0; }
    // Blocks until none of this queue's jobs runs (every placed result is then ready).
    void waitForJobs()
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->idle.wait(lock, [this] { return m_state->running == 0; });
    }
    // Drops every result; jobs still running are dropped as they end.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        ++m_state->generation;
        m_state->first += m_state->slots.size();
        m_state->slots.clear();
        m_state->waiting = false;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<std::optional<T>> slots; // slots[0] is place `first`
        quint64 first = 0;
        quint64 generation = 0; // bumped by clear()
        int running = 0;
        bool waiting = false; // the taker found nothing and wants wake()
        bool closed = false;
        std::function<void()> wake;
    };

    // The next place, and the generation it belongs to (read together: a clear() on the
    // other thread moves both).
    quint64 place(quint64 *generation)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->slots.emplace_back();
        *generation = m_state->generation;
        return m_state->first + m_state->slots.size() - 1;
    }

    static void complete(const std::shared_ptr<State> &state, quint64 at, quint64 generation, T value)
    {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (generation != state->generation || at < state->first)
                return;
            state->slots[size_t(at - state->first)] = std::move(value);
            if (at == state->first && state->waiting && !state->closed) {
                state->waiting = false;
                wake = state->wake;
            }
        }
        if (wake)
            wake();
    }

    std::shared_ptr<State> m_state;
};

template <typename T>
void OrderedResults<T>::run(std::function<T()> job)
{
    quint64 generation;
    quint64 at;
    {
        // Placed and counted as running at once: waitForJobs() then finds it ready.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->slots.emplace_back();
        at = m_state->first + m_state->slots.size() - 1;
        generation = m_state->generation;
        ++m_state->running;
    }
    FrameWorkers::start([state = m_state, at, generation, job = std::move(job)] {
        T value = job();
        complete(state, at, generation, std::move(value));
        std::lock_guard<std::mutex> lock(state->mutex);
        if (--state->running == 0)
            state->idle.notify_all();
    });
}
