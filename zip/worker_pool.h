#pragma once
// The engine's threads: one pool for every job, sized once to the machine, so that two jobs at
// once share the cores instead of running twice as many threads. Work is given as a group of
// tasks whose end is waited for together; the thread that waits runs the group's tasks that no
// worker has started yet, so that a group always ends, even when every worker is busy elsewhere
// or the waiter is itself one of the workers.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zip {

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The pool of the process: a thread for every core, made on first use.
    static WorkerPool& ForProcess();

    unsigned Threads() const { return unsigned(threads_.size()); }
    // Workers waiting for a task, less the tasks already waiting for a worker: about how many
    // tasks given now would start at once. Read without the pool's lock, so that a walk may ask
    // at every folder.
    unsigned Idle() const;
    // Tasks given and waiting for a worker: work that a long task may give its thread up for.
    std::size_t Queued() const;

    class Group {
    public:
        explicit Group(WorkerPool& pool) : pool_(pool) {}
        ~Group(); // waits; an exception of a task is dropped
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;

        void Run(std::function<void()> task);
        // Until every task given has ended; the first exception a task threw is thrown here.
        void Wait();

    private:
        friend class WorkerPool;
        WorkerPool& pool_;
        std::size_t unfinished_ = 0; // under the pool's mutex
        std::exception_ptr error_;
        std::condition_variable ended_;
    };

private:
    struct Task {
        Group* group;
        std::function<void()> run;
    };
    void Work();
    void Execute(Task& task, std::unique_lock<std::mutex>& lock);
    void CountIdle(); // under mutex_, whenever waiting_ or queue_ changes

    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Task> queue_;
    unsigned waiting_ = 0;     // workers waiting for a task
    std::atomic<int> idle_{0}; // waiting_ less the queue's length
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

} // namespace zip
