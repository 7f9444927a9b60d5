/*
 * Kernel memory: kmem_alloc/kmem_zalloc/kmem_free with a header in front of
 * every block that records its size and the module it is charged to, so that
 * a free with the wrong size, a double free and a module's leaks are seen.
 */
#include "kern.h"

#include <sys/kmem.h>

#include <cstdlib>
#include <cstring>

namespace lwk
{
namespace
{

// Hands out host memory in blocks that carry a header, linked into one list and charged to a
// module or to the kernel. Allocation goes through alloc_block, which links and charges; a free
// finds the header just below the caller's pointer, checks its magic and then undoes both. The
// list and the charges change together under Kmu, so neither is seen without the other.
// kmem_free_all instead drops the whole list at once.
constexpr uint64_t KMEM_MAGIC = 0x6b6d656d6c697665ull; /* live block */
constexpr uint64_t KMEM_FREED = 0x6b6d656d66726565ull; /* freed block */

struct alignas(16) KHdr {
    uint64_t magic;
    size_t size;
    Module *owner; /* NULL: the kernel */
    KHdr *prev;
    KHdr *next;
};
// The caller's bytes start right after the header, so a header size divisible by 16 keeps them on
// malloc's 16-byte alignment.
static_assert(sizeof(KHdr) % 16 == 0);

host::Mutex Kmu; /* guards the list, the counters and the modules' charges */
KHdr *Kblocks = nullptr;
size_t Kkernel_bytes = 0;

// Never returns NULL: a failed malloc ends in kpanic, which does not return.
void *alloc_block(size_t size, Module *owner, bool zero)
{
    KHdr *h = static_cast<KHdr *>(std::malloc(sizeof(KHdr) + size));
    if (h == nullptr)
        kpanic("kmem_alloc: out of host memory for %zu bytes", size);
    h->magic = KMEM_MAGIC;
    h->size = size;
    h->owner = owner;
    h->prev = nullptr;
    {
        std::lock_guard<host::Mutex> g(Kmu);
        h->next = Kblocks;
        if (Kblocks != nullptr)
            Kblocks->prev = h;
        Kblocks = h;
        if (owner != nullptr) {
            owner->kmem_bytes += size;
            owner->kmem_allocs++;
        } else {
            Kkernel_bytes += size;
        }
    }
    void *p = h + 1;
    /* Fresh memory is filled with a pattern so that reading it uninitialised shows. */
    std::memset(p, zero ? 0 : 0xbb, size);
    return p;
}

KHdr *header_of(void *p, const char *who)
{
    KHdr *h = static_cast<KHdr *>(p) - 1;
    if (h->magic == KMEM_FREED)
        kpanic("%s: %p freed twice", who, p);
    if (h->magic != KMEM_MAGIC)
        kpanic("%s: %p was not allocated by kmem_alloc", who, p);
    return h;
}

void free_block(KHdr *h)
{
    {
        std::lock_guard<host::Mutex> g(Kmu);
        if (h->prev != nullptr)
            h->prev->next = h->next;
        else
            Kblocks = h->next;
        if (h->next != nullptr)
            h->next->prev = h->prev;
        if (h->owner != nullptr) {
            h->owner->kmem_bytes -= h->size;
            h->owner->kmem_allocs--;
        } else {
            Kkernel_bytes -= h->size;
        }
    }
    // The block is off the list by now, so its bytes can be overwritten without Kmu.
    h->magic = KMEM_FREED;
    std::memset(h + 1, 0xdf, h->size);
    std::free(h);
}

} // namespace

void *kalloc_track(size_t size, Module *owner)
{
    return alloc_block(size, owner, true);
}

void kfree_track(void *p)
{
    if (p != nullptr)
        free_block(header_of(p, "kfree"));
}

void kmem_free_all()
{
    std::lock_guard<host::Mutex> g(Kmu);
    while (Kblocks != nullptr) {
        KHdr *h = Kblocks;
        Kblocks = h->next;
        h->magic = KMEM_FREED;
        std::free(h);
    }
    Kkernel_bytes = 0;
    fail_plan_reset(FAIL_KMEM);
}

void module_charges(Module *m, size_t *bytes, size_t *allocs)
{
    std::lock_guard<host::Mutex> g(Kmu);
    *bytes = m->kmem_bytes;
    *allocs = m->kmem_allocs;
}

} // namespace lwk

using namespace lwk;

void *lw_kmem_alloc(size_t size, int kmflag, int zero, const char *module)
{
    Module *owner = charge_module(module);
    // Comes before the fail plan, so an empty request uses up no armed failure; kmem_free accepts
    // the NULL returned here.
    if (size == 0)
        return nullptr;
    // Only KM_NOSLEEP requests can be made to fail; the && keeps the others from using up the
    // plan.
    if ((kmflag & KM_NOSLEEP) && fail_plan_take(FAIL_KMEM))
        return nullptr;
    return alloc_block(size, owner, zero != 0);
}

void kmem_free(void *buf, size_t size)
{
    if (buf == nullptr)
        return;
    KHdr *h = header_of(buf, "kmem_free");
    if (h->size != size)
        kpanic("kmem_free: %p freed with size %zu, allocated with size %zu", buf, size, h->size);
    free_block(h);
}

// Sums the requested sizes, without headers. NULL counts every listed block, the kernel's
// included; a name counts that module's blocks only, and an unknown name gives 0. With 100 bytes
// charged to one module and 30 to the kernel, NULL gives 130 and the module's name gives 100.
size_t lw_kmem_outstanding(const char *module)
{
    std::lock_guard<host::Mutex> g(Kmu);
    if (module == nullptr) {
        size_t total = 0;
        for (KHdr *h = Kblocks; h != nullptr; h = h->next)
            total += h->size;
        return total;
    }
    size_t total = 0;
    for (KHdr *h = Kblocks; h != nullptr; h = h->next)
        if (h->owner != nullptr && h->owner->name == module)
            total += h->size;
    return total;
}
