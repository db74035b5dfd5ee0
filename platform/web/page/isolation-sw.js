// For hosts that cannot send the isolation headers: this service worker adds
// them to every response of the page's own origin, so the page is
// cross-origin isolated from its second load on. The page registers it
// only when it finds itself not isolated, and reloads once.
'use strict';

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(fetch(request).then((response) => {
    if (response.status === 0) return response;
    const headers = new Headers(response.headers);
    headers.set('Cross-Origin-Opener-Policy', 'same-origin');
    headers.set('Cross-Origin-Embedder-Policy', 'require-corp');
    return new Response(response.body,
      { status: response.status, statusText: response.statusText, headers });
  }));
});
