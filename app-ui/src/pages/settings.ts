// "/settings" only forwards to the home window's page, leaving no history entry behind.
window.location.replace("/home");
