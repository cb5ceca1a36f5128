/*
 * The model table and the scene check of the virtual adapter, for programs
 * that read scene files without plugging an adapter in (libvirtual_scene.so;
 * no virtual USB layer needed).
 *
 * Errors: vscene_check returns 0 for a good scene, -1 with the reason ("line
 * N: key 'k': what", cut to capacity, NUL-terminated) in error.
 * Threading: both functions may be called from any thread.
 */
#ifndef VIRTUAL_SCENE_API_H
#define VIRTUAL_SCENE_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VSCENE_API __attribute__((visibility("default")))

/* Every device model as JSON (see partModelsJson in part_registry.h); the
 * text lives as long as the library. */
VSCENE_API const char* vscene_models(void);

/* Checks a scene in line form (sim/adapter/scene.h) as plugging an adapter
 * in would (attach: nonzero to check it as an attach to a running adapter). */
VSCENE_API int vscene_check(const char* scene_lines, int attach, char* error, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VIRTUAL_SCENE_API_H */
