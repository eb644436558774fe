'use strict';
// Everything a story needs, from one place:
//   const { useStory, startApp, showView, setViewport, auditPage, ... } = require('./support');
// The head of each module says what it offers.

const modules = [
  'app', 'service', 'network', 'keyring', 'x11', 'display', 'wait', 'desktop-services', // the app, the service and the desktop
  'story', 'workspace', 'store', // a story's fixture, what users do over and over, the stored workspace
  'layout', 'axe', 'contrast', 'accessibility', // looking at the page
];

module.exports = Object.assign({}, ...modules.map((name) => require(`./${name}`)), {
  hookSelector: require('./webdriver').hookSelector,
});
