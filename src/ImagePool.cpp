// SPDX-License-Identifier: MIT
#include <korvane-seq/ImagePool.h>

namespace korvane {

namespace {

// Every pool ever made, also after the registry is gone at unload. Pools live until the
// process ends by design; this list, which is never freed, keeps them reachable for leak
// checkers.
std::vector<ImagePoolBase*>* everyPool = nullptr;  // guarded by the registry's mutex

}  // namespace

ImagePoolBase::ImagePoolBase(unsigned width, unsigned height) : width(width), height(height) {}

ImagePoolBase::~ImagePoolBase() = default;

unsigned ImagePoolBase::GetWidth() const {
    return width;
}

unsigned ImagePoolBase::GetHeight() const {
    return height;
}

ImagePoolRegistry& ImagePoolRegistry::Instance() {
    static ImagePoolRegistry registry;
    return registry;
}

ImagePoolRegistry::ImagePoolRegistry() = default;

ImagePoolRegistry::~ImagePoolRegistry() = default;

std::vector<ImagePoolBase*> ImagePoolRegistry::GetPools() const {
    boost::mutex::scoped_lock lock(mutex);
    return pools;
}

ImagePoolBase* ImagePoolRegistry::FindOrCreatePool(unsigned width, unsigned height,
                                                   const std::type_info& pixel,
                                                   PoolFactory create) {
    boost::mutex::scoped_lock lock(mutex);
    for (ImagePoolBase* pool : pools) {
        if (pool != nullptr && pool->GetWidth() == width && pool->GetHeight() == height &&
            pool->GetPixelType() == pixel) {
            return pool;
        }
    }
    if (everyPool == nullptr) {
        everyPool = new std::vector<ImagePoolBase*>();
    }
    // Room in both lists first, so that a failure leaves no pool half registered.
    pools.reserve(pools.size() + 1);
    everyPool->reserve(everyPool->size() + 1);
    ImagePoolBase* pool = create(width, height);
    pools.push_back(pool);
    everyPool->push_back(pool);
    return pool;
}

}  // namespace korvane
