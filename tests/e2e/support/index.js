'use strict';
// Everything a story needs, from one place:
//   const { useStory, startApp, showView, setViewport, auditPage, ... } = require('./support');

module.exports = {
  ...require('./app'),
  ...require('./service'),
  ...require('./network'),
  ...require('./keyring'),
  ...require('./x11'),
  ...require('./display'),
  ...require('./wait'),
  ...require('./workspace'),
  ...require('./story'),
  ...require('./layout'),
  ...require('./axe'),
  ...require('./contrast'),
  ...require('./accessibility'),
  hookSelector: require('./webdriver').hookSelector,
};
