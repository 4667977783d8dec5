/* The C boundary between the host program and a plug-in library. Only
 * plain bytes, strings and function pointers cross it, so the two sides may
 * be built by different compilers and C++ runtimes. */
#ifndef PELLORY_EMBEDDING_PLUGIN_REGISTRAR_C_H_
#define PELLORY_EMBEDDING_PLUGIN_REGISTRAR_C_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One pending reply to an incoming message; answered exactly once through
 * `messenger_send_response`. */
typedef struct PelloryMessageResponseHandle PelloryMessageResponseHandle;

/* Reply to an outgoing message. `size` 0 means that nobody handled it. */
typedef void (*PelloryBinaryReplyCallback)(const uint8_t* data, size_t size, void* user_data);

/* An incoming message on a channel. */
typedef void (*PelloryBinaryMessageCallback)(const uint8_t* data, size_t size,
                                             PelloryMessageResponseHandle* response,
                                             void* user_data);

/* A top-level window message. Returns nonzero and sets *result when the
 * message was handled; returns 0 to let it go on to the next handler. */
typedef int (*PelloryWindowProcDelegate)(void* window, uint32_t message, uintptr_t wparam,
                                         intptr_t lparam, void* user_data, intptr_t* result);

typedef void (*PelloryRegistrarDestroyedCallback)(void* user_data);

typedef struct PelloryPluginRegistrar {
    /* sizeof(PelloryPluginRegistrar) of the host that filled it in. */
    uint32_t struct_size;
    /* Passed back to every function below. */
    void* context;
    /* The view's native window (HWND on Windows, the X11 window id on
     * Linux), or null when the view has none. */
    void* view_window;

    /* Sends `data` on `channel` to the application side. `reply` may be
     * null when no answer is wanted. */
    void (*messenger_send)(void* context, const char* channel, const uint8_t* data, size_t size,
                           PelloryBinaryReplyCallback reply, void* reply_user_data);
    /* Installs (or with a null handler removes) the handler of `channel`. */
    void (*messenger_set_handler)(void* context, const char* channel,
                                  PelloryBinaryMessageCallback handler, void* user_data);
    /* Answers an incoming message; `size` 0 answers "not implemented". */
    void (*messenger_send_response)(void* context, PelloryMessageResponseHandle* response,
                                    const uint8_t* data, size_t size);

    /* Top-level window-procedure delegates: ids are positive. */
    int32_t (*register_window_proc_delegate)(void* context, PelloryWindowProcDelegate delegate,
                                             void* user_data);
    void (*unregister_window_proc_delegate)(void* context, int32_t id);

    /* Called once when the host destroys the registrar (engine shutdown). */
    void (*set_destruction_handler)(void* context, PelloryRegistrarDestroyedCallback handler,
                                    void* user_data);

    /* Queues `message` for the top-level window's delegates on the thread
     * that runs them (the platform thread) and returns at once; callable
     * from any thread. Returns 0 when the host cannot post. Present when
     * struct_size covers it; null when the host has no such queue. */
    int (*post_window_message)(void* context, void* window, uint32_t message, uintptr_t wparam,
                               intptr_t lparam);
} PelloryPluginRegistrar;

typedef PelloryPluginRegistrar* PelloryPluginRegistrarRef;

#ifdef __cplusplus
}
#endif

#endif
