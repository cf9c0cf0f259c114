#include "zip/worker_pool.h"

#include <algorithm>
#include <utility>

namespace zip {

WorkerPool::WorkerPool(unsigned threads) {
    threads = std::max(1u, threads);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

WorkerPool& WorkerPool::ForProcess() {
    // Never destroyed: workers may still be ending while the process exits.
    static WorkerPool* pool = new WorkerPool(std::thread::hardware_concurrency());
    return *pool;
}

unsigned WorkerPool::Idle() const {
    return unsigned(std::max(0, idle_.load(std::memory_order_relaxed)));
}

void WorkerPool::CountIdle() {
    idle_.store(int(waiting_) - int(queue_.size()), std::memory_order_relaxed);
}

std::size_t WorkerPool::Queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void WorkerPool::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        CountIdle();
        queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        --waiting_;
        if (queue_.empty())
            return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        CountIdle();
        Execute(task, lock);
    }
}

// Runs the task unlocked and counts it as ended in its group.
void WorkerPool::Execute(Task& task, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::exception_ptr error;
    try {
        task.run();
    } catch (...) {
        error = std::current_exception();
    }
    task.run = nullptr; // what the task holds goes before its group hears of its end
    lock.lock();
    Group& group = *task.group;
    if (error && !group.error_)
        group.error_ = error;
    if (--group.unfinished_ == 0)
        group.ended_.notify_all();
}

void WorkerPool::Group::Run(std::function<void()> task) {
    {
        std::lock_guard lock(pool_.mutex_);
        ++unfinished_;
        pool_.queue_.push_back({this, std::move(task)});
        pool_.CountIdle();
    }
    pool_.queued_.notify_one();
}

void WorkerPool::Group::Wait() {
    std::unique_lock lock(pool_.mutex_);
    while (unfinished_ > 0) {
        auto mine = std::find_if(pool_.queue_.begin(), pool_.queue_.end(),
                                 [this](const Task& t) { return t.group == this; });
        if (mine == pool_.queue_.end()) {
            ended_.wait(lock);
            continue;
        }
        Task task = std::move(*mine);
        pool_.queue_.erase(mine);
        pool_.CountIdle();
        pool_.Execute(task, lock);
    }
    if (std::exception_ptr error = std::exchange(error_, nullptr))
        std::rethrow_exception(error);
}

WorkerPool::Group::~Group() {
    try {
        Wait();
    } catch (...) {
    }
}

} // namespace zip
