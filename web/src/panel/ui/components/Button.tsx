// The panel's buttons are the ones both pages share.
export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from "../../../shared/Button";
