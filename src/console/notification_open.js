// Hands the route of a clicked notification to the console page: the page
// may handle it itself (and cancel the event); otherwise the page goes to
// the route. The two values are filled in natively as JSON.
(function (eventName, route) {
  'use strict';
  try {
    var event = new CustomEvent(eventName, { detail: { route: route }, cancelable: true });
    var notCancelled = window.dispatchEvent(event);
    if (notCancelled && route !== null && route !== '') window.location.assign(route);
  } catch (e) {
    // The page stays where it is.
  }
})(__QLM_EVENT_NAME__, __QLM_ROUTE__);
